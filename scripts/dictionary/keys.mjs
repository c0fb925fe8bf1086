// Reads the key listing (keys.txt beside this file) into the ordered list of
// dictionary writings: every group's first writings in listing order, then the
// further writings of the group. Used by the generator and by the tests.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const LISTING = join(dirname(fileURLToPath(import.meta.url)), 'keys.txt');

const QUOTED = /"((?:[^"\\]|\\.)*)"/g;
const unq = (s) => s.replace(/\\n/g, '\n').replace(/\\"/g, '"');
const quoted = (line) => [...line.matchAll(QUOTED)].map((m) => unq(m[1]));

/**
 * @returns {{ groups: {title:string, pairs:number, fresh:number, keys:string[], again:{key:string, first?:string}[]}[],
 *            telling: Map<string,string>, selfKeys: string[], firstWritten: Map<string,string> }}
 */
export function readListing(text = readFileSync(LISTING, 'utf8')) {
  const lines = text.split('\n');
  const groups = [];
  const telling = new Map();
  let selfKeys = [];
  const firstWritten = new Map();
  let cur = null;
  for (const line of lines) {
    if (line.startsWith('# Three repeated keys')) {
      // "X" gives "final" (first written "old") / (first "old")
      for (const m of line.matchAll(/"([^"]+)" gives "[^"]+" \(first(?: written)? "([^"]+)"\)/g)) firstWritten.set(m[1], m[2]);
      continue;
    }
    if (line.startsWith('#')) continue;
    if (line.startsWith('39 keys are their own translation')) { selfKeys = quoted(line); continue; }
    const row = line.match(/^\| "(.*)" \| "(.*)" \|$/);
    if (row) { telling.set(unq(row[1]), unq(row[2])); continue; }
    const head = line.match(/^Group (\d+), "(.*)": (\d+) pairs?, (\d+) keys? written here/);
    if (head) {
      cur = { n: Number(head[1]), title: head[2], pairs: Number(head[3]), fresh: Number(head[4]), keys: [], again: [] };
      groups.push(cur);
      continue;
    }
    if (line.startsWith('Keys written again')) {
      const body = line.slice(line.indexOf(':') + 1);
      const re = /"((?:[^"\\]|\\.)*)" \(groups? ([^;)]*)(?:; translated "([^"]*)" there)?\)/g;
      for (const m of body.matchAll(re)) {
        const key = unq(m[1]);
        for (const g of m[2].split(/,| and /).map((s) => Number(s.trim())).filter(Boolean)) {
          groups.find((x) => x.n === g).again.push({ key });
        }
      }
      cur = null;
      continue;
    }
    if (cur && line.startsWith('"')) cur.keys.push(...quoted(line));
  }
  return { groups, telling, selfKeys, firstWritten };
}

/** The writings in block order: [key, group index, isFirst]. */
export function writings(listing) {
  const seen = new Set();
  const out = [];
  for (const g of listing.groups) {
    for (const k of g.keys) { out.push({ key: k, group: g.n, first: !seen.has(k) }); seen.add(k); }
    for (const { key } of g.again) { out.push({ key, group: g.n, first: false }); }
  }
  return out;
}
