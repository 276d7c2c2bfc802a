// Application (being written).
