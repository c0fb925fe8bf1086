// Runs before the first paint; kept tiny and free of imports.
