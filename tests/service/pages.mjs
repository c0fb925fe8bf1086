// A page's side of the sync protocol, for service tests: the page's own
// change-list module (base, change lists, adoption of answers) driven over
// real HTTP, without a browser.
import { randomUUID } from 'node:crypto';
import { makeBase, changesOf, commitSent, adoptChanges } from '../../page/cloud/delta.js';
import { call } from './harness.mjs';

export class Page {
  constructor(svc, who, id) {
    this.svc = svc;
    this.who = who;
    this.id = id;
    this.page = randomUUID();
    this.conflicts = [];  // every conflict its answers carried
    this.refusals = [];   // every refused push: {status, json}
    this.sel = null;      // the id of the card open on this page
  }

  async req(method, path, body) {
    return call(this.svc, method, '/projects/' + this.id + path, {
      token: this.who.token, headers: { 'X-Vellora-Page': this.page }, body,
    });
  }

  async open() {
    const r = await this.req('GET', '');
    if (r.status !== 200) throw new Error('open ' + r.status + ' ' + r.text);
    this.doc = r.json.project;
    this.base = makeBase(this.doc, this.doc.rev);
    return this;
  }

  card(id) { return this.doc.json_data.find((c) => c.id === id); }

  // As the page does once it is answered: the base takes what was sent, then the answer's changes.
  adopt(changes, conflicts = []) {
    const hard = new Set(conflicts.filter((c) => c.outcome === 'kept_stored').map((c) => (c.part || 'json_data') + '\u0000' + c.id));
    return adoptChanges(this.doc, this.base, changes, (p, id) => hard.has(p + '\u0000' + id),
      (p, id) => p === 'json_data' && this.sel === id);
  }

  // Cards this page keeps though deleted elsewhere (open here, not written in since).
  gone() { return this.base.lists.json_data.gone || new Set(); }

  // One push of what changed since the base; null when nothing did.
  async push() {
    const { changes, sent } = changesOf(this.doc, this.base);
    if (!Object.keys(changes).length) return null;
    const r = await this.req('PUT', '', { delta: 1, base: this.base.rev, changes });
    if (r.status !== 200) {
      this.refusals.push({ status: r.status, json: r.json });
      return r;
    }
    commitSent(this.base, sent);
    this.base.rev = r.json.rev;
    this.conflicts.push(...r.json.conflicts);
    this.adopt(r.json.changes, r.json.conflicts);
    return r;
  }

  async pull() {
    const r = await this.req('GET', '/changes');
    if (r.status !== 200) throw new Error('changes ' + r.status + ' ' + r.text);
    this.base.rev = Math.max(this.base.rev, r.json.rev);
    this.adopt(r.json.changes);
    return r;
  }
}

// Every text a card, one of its versions or a conflict copy holds, to look for a sentence in.
export function findable(doc) {
  const out = [];
  for (const c of doc.json_data || []) {
    out.push(c.full || '', c.x || '', c.t || '');
    for (const v of c.hist || []) out.push(v.full || '', v.x || '', v.t || '');
  }
  return out;
}
