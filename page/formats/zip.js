// Our own ZIP code: a store-only writer for every package the page makes (EPUB, DOCX,
// ODT) and a reader that pulls one entry out of an archive, stored or deflated.
// Everything is in memory. The reader takes outside files, so every field it reads is
// bounded by the archive's end, the inflated size is capped and the CRC is checked:
// a damaged or hostile archive fails with a message, never with a hang or a runaway.
// No DOM here: the node tests import this file as it is.

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8');

/** Inflated size an entry may reach before the reader gives up on it (bytes). */
export const UNZIP_MAX = 128 * 1024 * 1024;

/**
 * The CRC-32 of ZIP (reflected polynomial 0xEDB88320), bit by bit.
 * @param {Uint8Array} bytes
 * @returns {number} unsigned 32-bit
 */
export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) {
    c ^= bytes[i];
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

// MS-DOS time and date of a moment (local time, two-second steps, years 1980-2107):
// a zero date is month 0, which readers show as an invalid date.
function _dosStamp(when) {
  const d = when instanceof Date && !isNaN(when) ? when : new Date();
  const y = Math.min(2107, Math.max(1980, d.getFullYear()));
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: ((y - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

const _bytes = (data) => (data instanceof Uint8Array ? data
  : data instanceof ArrayBuffer ? new Uint8Array(data)
    : enc.encode(data == null ? '' : String(data)));

/**
 * The archive's bytes: each entry's local header, name and data in list order, then the
 * central directory and the end record. No compression, data descriptor, extra field,
 * comment or Zip64. Names are written as UTF-8 (flagged so when not ASCII); the list is taken as it is (order,
 * duplicates, empty list).
 * @param {{name: string, data: Uint8Array|string}[]} entries
 * @param {Date} [when] modification moment written on every entry; now by default
 * @returns {Uint8Array}
 * @throws when the archive would exceed the format's 32-bit sizes or 65,535 entries
 */
export function zipBytes(entries, when) {
  const { time, date } = _dosStamp(when);
  const items = entries.map((e) => {
    const name = enc.encode(String(e.name));
    const data = _bytes(e.data);
    // Readers take a name without the UTF-8 flag as code page 437: a name beyond ASCII
    // carries the flag, an ASCII one (every name our packages use) keeps flags 0.
    const flags = name.some((b) => b > 0x7f) ? 0x0800 : 0;
    return { name, data, flags, crc: crc32(data) };
  });
  let local = 0, central = 0;
  for (const it of items) { local += 30 + it.name.length + it.data.length; central += 46 + it.name.length; }
  if (items.length > 0xffff || local + central + 22 > 0xffffffff) throw new Error('archive trop volumineuse');
  const out = new Uint8Array(local + central + 22);
  const dv = new DataView(out.buffer);
  let p = 0;
  const offsets = [];
  for (const it of items) {
    offsets.push(p);
    dv.setUint32(p, 0x04034b50, true);
    dv.setUint16(p + 4, 20, true);
    dv.setUint16(p + 6, it.flags, true);
    dv.setUint16(p + 8, 0, true);
    dv.setUint16(p + 10, time, true);
    dv.setUint16(p + 12, date, true);
    dv.setUint32(p + 14, it.crc, true);
    dv.setUint32(p + 18, it.data.length, true);
    dv.setUint32(p + 22, it.data.length, true);
    dv.setUint16(p + 26, it.name.length, true);
    dv.setUint16(p + 28, 0, true);
    out.set(it.name, p + 30);
    out.set(it.data, p + 30 + it.name.length);
    p += 30 + it.name.length + it.data.length;
  }
  const cdStart = p;
  items.forEach((it, i) => {
    dv.setUint32(p, 0x02014b50, true);
    dv.setUint16(p + 4, 20, true);
    dv.setUint16(p + 6, 20, true);
    dv.setUint16(p + 8, it.flags, true);
    dv.setUint16(p + 10, 0, true);
    dv.setUint16(p + 12, time, true);
    dv.setUint16(p + 14, date, true);
    dv.setUint32(p + 16, it.crc, true);
    dv.setUint32(p + 20, it.data.length, true);
    dv.setUint32(p + 24, it.data.length, true);
    dv.setUint16(p + 28, it.name.length, true);
    // extra, comment, disk, internal and external attributes stay 0
    dv.setUint32(p + 42, offsets[i], true);
    out.set(it.name, p + 46);
    p += 46 + it.name.length;
  });
  dv.setUint32(p, 0x06054b50, true);
  dv.setUint16(p + 8, items.length, true);
  dv.setUint16(p + 10, items.length, true);
  dv.setUint32(p + 12, p - cdStart, true);
  dv.setUint32(p + 16, cdStart, true);
  return out;
}

/**
 * The archive as a Blob for download.
 * @param {{name: string, data: Uint8Array|string}[]} entries
 * @param {string} [mime] "application/epub+zip" when none is given
 * @param {Date} [when]
 * @returns {Blob}
 */
export function zipStore(entries, mime, when) {
  return new Blob([zipBytes(entries, when)], { type: mime || 'application/epub+zip' });
}

/**
 * Raw deflate decompression (no zlib or gzip wrapper) through the web view's stream.
 * @param {Uint8Array} bytes
 * @param {number} [max] inflated size past which it fails
 * @returns {Promise<Uint8Array>}
 * @throws "navigateur trop ancien …" without DecompressionStream; the decompressor's
 *   error for bad data; "trop volumineuse" past `max`
 */
export async function inflateRaw(bytes, max = UNZIP_MAX) {
  if (typeof DecompressionStream !== 'function') throw new Error('navigateur trop ancien (DecompressionStream requis)');
  const ds = new DecompressionStream('deflate-raw');
  const writer = ds.writable.getWriter();
  // The reader below drains the output; the writer's own promises would only repeat its error.
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  const reader = ds.readable.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    let r;
    try {
      r = await reader.read();
    } catch (e) {
      throw new Error('données compressées illisibles (' + ((e && e.message) || e) + ')');
    }
    if (r.done) break;
    total += r.value.length;
    if (total > max) {
      reader.cancel().catch(() => {});
      throw new Error('décompressée, elle dépasse ' + Math.round(max / 1048576) + ' Mo');
    }
    chunks.push(r.value);
  }
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(total);
  let p = 0;
  for (const c of chunks) { out.set(c, p); p += c.length; }
  return out;
}

const OUTSIDE = "archive endommagée : un en-tête pointe hors de l'archive";

/**
 * One entry of an archive, uncompressed, found by its exact name in the central
 * directory (the first of that name wins). Method 0 is copied, any other inflated.
 * @param {Uint8Array|ArrayBuffer} archive
 * @param {string} name
 * @param {{max?: number}} [opts] `max`: inflated size cap, UNZIP_MAX by default
 * @returns {Promise<Uint8Array>}
 * @throws "archive illisible" (no end record), "entrée introuvable : <name>",
 *   "archive endommagée : …" (field outside the archive, wrong CRC, bad deflate data),
 *   "entrée trop volumineuse : …" (past the cap)
 */
export async function unzipEntry(archive, name, opts = {}) {
  const buf = archive instanceof Uint8Array ? archive : new Uint8Array(archive);
  const max = opts.max || UNZIP_MAX;
  const n = buf.length;
  const dv = new DataView(buf.buffer, buf.byteOffset, n);
  const u16 = (o) => { if (o < 0 || o + 2 > n) throw new Error(OUTSIDE); return dv.getUint16(o, true); };
  const u32 = (o) => { if (o < 0 || o + 4 > n) throw new Error(OUTSIDE); return dv.getUint32(o, true); };

  let eocd = -1;
  for (let o = n - 22; o >= 0 && o >= n - 22 - 65536; o--) {
    if (dv.getUint32(o, true) === 0x06054b50) { eocd = o; break; }
  }
  if (eocd < 0) throw new Error('archive illisible');
  const count = u16(eocd + 10);
  let p = u32(eocd + 16);
  for (let i = 0; i < count; i++) {
    if (u32(p) !== 0x02014b50) break;
    const method = u16(p + 10);
    const crc = u32(p + 16);
    const csize = u32(p + 20);
    const nlen = u16(p + 28), xlen = u16(p + 30), clen = u16(p + 32);
    const loc = u32(p + 42);
    if (p + 46 + nlen > n) throw new Error(OUTSIDE);
    const ename = dec.decode(buf.subarray(p + 46, p + 46 + nlen));
    if (ename === name) {
      if (u32(loc) !== 0x04034b50) throw new Error("archive endommagée : en-tête local absent pour " + name);
      const start = loc + 30 + u16(loc + 26) + u16(loc + 28);
      if (start > n) throw new Error(OUTSIDE);
      if (start + csize > n) throw new Error('archive endommagée : ' + name + ' est tronquée');
      const raw = buf.subarray(start, start + csize);
      let data;
      if (method === 0) {
        if (raw.length > max) throw new Error('entrée trop volumineuse : ' + name);
        data = raw.slice();
      } else {
        try {
          data = await inflateRaw(raw, max);
        } catch (e) {
          const msg = (e && e.message) || String(e);
          if (/^navigateur/.test(msg)) throw e;
          if (/dépasse/.test(msg)) throw new Error('entrée trop volumineuse : ' + name + ' (' + msg + ')');
          throw new Error('archive endommagée : ' + name + ' — ' + msg);
        }
      }
      if (crc32(data) !== crc) throw new Error('archive endommagée : CRC incorrect pour ' + name);
      return data;
    }
    p += 46 + nlen + xlen + clen;
  }
  throw new Error('entrée introuvable : ' + name);
}
