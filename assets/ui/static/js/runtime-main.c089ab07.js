// Loader of the console: when the browser cannot run JavaScript modules, or one of the console's
// scripts fails to load, it shows a plain notice in place of the console.
(function () {
  function notice(text) {
    var root = document.getElementById("root");
    if (!root || root.getAttribute("data-started")) return;
    root.textContent = "";
    var p = document.createElement("p");
    p.className = "boot-failure";
    p.textContent = text;
    root.appendChild(p);
  }
  if (!("noModule" in document.createElement("script"))) {
    notice("This browser cannot run the gateway console; please use a current browser.");
    return;
  }
  window.addEventListener("error", function (event) {
    var target = event.target;
    if (target && target.tagName === "SCRIPT") notice("Failed to load " + target.src);
  }, true);
})();
