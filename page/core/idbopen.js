// One IndexedDB connection per database, opened on first use and kept: another tab
// upgrading, the browser closing it, or a failed open means a fresh open next time.

/** A function giving the promise of the open connection to `name` v1, its `stores` made on upgrade. */
export function idbOpener(name, stores) {
  let cur = null;
  const open = () => {
    if (cur) return cur;
    const p = new Promise((resolve, reject) => {
      let rq;
      try { rq = indexedDB.open(name, 1); } catch (e) { reject(e); return; }
      rq.onupgradeneeded = () => {
        const db = rq.result;
        for (const s of stores) if (!db.objectStoreNames.contains(s)) db.createObjectStore(s);
      };
      rq.onsuccess = () => {
        const db = rq.result;
        db.onversionchange = () => { db.close(); if (cur === p) cur = null; };
        db.onclose = () => { if (cur === p) cur = null; };
        resolve(db);
      };
      rq.onerror = () => reject(rq.error);
    });
    cur = p;
    p.catch(() => { if (cur === p) cur = null; });
    return p;
  };
  // A connection found unusable (a transaction refused): the next use opens afresh.
  open.reset = () => { cur = null; };
  return open;
}
