// Page performance.
