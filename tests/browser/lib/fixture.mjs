// The set-up most browser test files share: one gateway started and one browser launched before
// the file's tests, both closed after them (also when the set-up failed half way).
import { after, before } from "node:test";

import { launchBrowser } from "./browser.mjs";
import { Gateway } from "./gateway.mjs";

// Registers the file's before/after hooks; the returned object gives the gateway and the browser
// once they are up. `gatewayOptions` go to the Gateway (its environment, for one).
export function useGatewayAndBrowser(gatewayOptions = {}) {
  let gateway;
  let browser;
  before(async () => {
    gateway = new Gateway(undefined, gatewayOptions);
    await gateway.start();
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (gateway) await gateway.dispose();
  });
  return {
    get gateway() { return gateway; },
    get browser() { return browser; },
  };
}
