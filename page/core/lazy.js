// Features whose code is not needed to show the workspace are imported on first use:
// their commands and moments are declared at start, each command a stand-in that
// imports its module once and then calls through. A call made while the module is still
// coming waits for it, so a click right after start still acts.

/**
 * A stand-in for the export `name` of the module `load()` imports (an import() of a
 * literal path, which the page build splits into a chunk of its own). Answers a promise
 * of what the function answers.
 */
export function onFirstUse(load, name) {
  let coming = null;
  const fn = () => {
    if (!coming) {
      coming = Promise.resolve().then(load).then((m) => {
        if (typeof m[name] !== 'function') throw new TypeError('no ' + name + ' in its module');
        return m[name];
      });
      // A failed import is tried again at the next call.
      coming.catch(() => { coming = null; });
    }
    return coming;
  };
  return (...args) => fn().then((f) => f(...args));
}
