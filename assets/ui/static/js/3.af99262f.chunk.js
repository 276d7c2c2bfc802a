// Page-performance report: hands the page's load timings and its largest paint to a callback.
// The console does not load this module; it is kept for measuring the console on slow gateways:
//   import("/ui/static/js/3.af99262f.chunk.js").then((m) => m.reportPagePerformance(console.log));
export function reportPagePerformance(onReport) {
  if (typeof onReport !== "function" || typeof performance === "undefined") return;
  const [navigation] = performance.getEntriesByType("navigation");
  if (navigation) {
    onReport({ name: "TTFB", value: navigation.responseStart - navigation.requestStart });
    onReport({ name: "DOMContentLoaded", value: navigation.domContentLoadedEventEnd - navigation.startTime });
    onReport({ name: "Load", value: navigation.loadEventEnd - navigation.startTime });
  }
  if (typeof PerformanceObserver === "undefined") return;
  for (const [type, name] of [["paint", null], ["largest-contentful-paint", "LCP"]]) {
    try {
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) onReport({ name: name || entry.name, value: entry.startTime });
      });
      observer.observe({ type, buffered: true });
    } catch (e) {
      // This browser does not report that entry type.
    }
  }
}
