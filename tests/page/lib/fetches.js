// Every fetch a page makes (and every event stream it opens), noted in the page itself
// at the call: a request the page has not made by some point is known then, without
// leaving it time to come. An entry
// is `done` once its answer (or failure) has been read and the code awaiting it has run
// on to its next wait, so what the page did with an answer can be checked right after.
//
//   await logFetches(page);               // before the page loads
//   await expect.poll(() => fetched(page, { method: 'GET', path: /\/ai\/status$/, done: true })).toHaveLength(1);
//   expect(await fetched(page, { method: 'PUT' })).toEqual([]);
export const logFetches = (page) => page.addInitScript(() => {
  const real = window.fetch;
  const log = [];
  window.__fetches = log;
  window.fetch = function (input, init) {
    const req = input instanceof Request ? input : null;
    const u = new URL(req ? req.url : String(input), location.href);
    const rec = { method: String((init && init.method) || (req && req.method) || 'GET').toUpperCase(),
      path: u.pathname, search: u.search, at: Date.now(), done: false };
    log.push(rec);
    // A task later (a message, which no fake clock holds back): every reaction queued
    // as a microtask has run by then.
    const task = (fn) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); fn(); };
      ch.port2.postMessage(0);
    };
    const settle = () => task(() => { rec.done = true; });
    return real.call(this, input, init).then((r) => {
      rec.status = r.status;
      // The caller reads the body at once, or not at all (a refusal thrown as it is).
      let reading = false;
      for (const m of ['text', 'json', 'arrayBuffer', 'blob']) {
        const read = r[m];
        r[m] = function () { reading = true; return read.call(this).finally(settle); };
      }
      task(() => { if (!reading) rec.done = true; });
      return r;
    }, (e) => { settle(); throw e; });
  };
  // An event stream opened counts as a GET of its address (`stream` set).
  const RealSource = window.EventSource;
  if (RealSource) {
    window.EventSource = class extends RealSource {
      constructor(url, opts) {
        super(url, opts);
        const u = new URL(String(url), location.href);
        log.push({ method: 'GET', path: u.pathname, search: u.search, at: Date.now(), done: true, stream: true });
      }
    };
  }
});

// The entries from the `from`-th on matching `method`, `path` (a RegExp on the path)
// and `done`; each as { method, path, search, status, done }.
export const fetched = (page, { method, path, done, from = 0 } = {}) => page.evaluate(({ method, path, done, from }) => {
  const re = path ? new RegExp(path) : null;
  return (window.__fetches || []).slice(from)
    .filter((f) => (!method || f.method === method) && (!re || re.test(f.path)) && (done === undefined || f.done === done))
    .map(({ method, path, search, status, done, stream }) => ({ method, path, search, status, done, ...(stream ? { stream } : {}) }));
}, { method, path: path ? path.source : null, done, from });

// How many fetches the page has made so far: a mark for `from`.
export const fetchCount = (page) => page.evaluate(() => (window.__fetches || []).length);

// The fetches not yet answered and acted on, as "METHOD /path": none once the page is
// done with every request it made, and with any request made on an answer.
export const pending = async (page) => (await fetched(page, { done: false })).map((f) => f.method + ' ' + f.path);
