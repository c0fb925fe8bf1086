// The timeline's geometry, the places read from scene headings and the report's picture
// extent, computed from a pile set by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'https://svc.test/api/';
globalThis.localStorage = { getItem: () => null, setItem: () => {}, removeItem: () => {} };

const { S } = await import('../../../page/core/index.js');
const { _timelineSVG, _timelineData } = await import('../../../page/audit/timeline.js');
const { _placeOfHeading } = await import('../../../page/audit/views.js');
const { _imgExtent, _stampf } = await import('../../../page/audit/report.js');

const pile = (n) => Array.from({ length: n }, (_, i) => ({ id: 'c' + i, t: 'Carte ' + i, full: i % 2 ? '<p>Anne passe.</p>' : '<p>Rien.</p>' }));
const attr = (svg, name) => Number(svg.match(new RegExp(`<svg[^>]* ${name}="(\\d+)"`))[1]);

test('geometry: column width, picture width and column numbers', () => {
  S.PROJ_CHARS = [{ name: 'Anne' }];
  S._lastThreads = null;
  S._lastExtract = null;
  S._detectedChars = null;
  for (const [n, width, W, nums] of [
    [10, 760, 760, ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']],
    [100, 760, 784, null],
  ]) {
    S.beats = pile(n);
    const r = _timelineSVG({ width });
    assert.equal(r.width, W);
    assert.equal(attr(r.svg, 'width'), W);
    const marks = [...r.svg.matchAll(/font-size="9"[^>]*>(\d+)</g)].map((m) => m[1]);
    if (nums) assert.deepEqual(marks, nums);
    else assert.deepEqual(marks.slice(0, 3), ['1', '5', '9']);
  }
  // 10 cards at 760: left margin 168, column 57, card 0 at 196.5.
  S.beats = pile(10);
  assert.match(_timelineSVG({ width: 760 }).svg, /<line x1="196.5" y1="26"/);
  // Print: white ground, Georgia, no tooltip.
  const p = _timelineSVG({ print: true }).svg;
  assert.match(p, /font-family="Georgia, serif"/);
  assert.match(p, /<rect x="0" y="0" width="760" height="\d+" fill="#ffffff"\/>/);
  assert.doesNotMatch(p, /<title>/);
});

test('wide frame: left margin 230, labels cut at 52 characters', () => {
  S.beats = pile(4);
  S.PROJ_CHARS = [];
  S._lastExtract = null;
  S._lastThreads = { threads: [{ label: 'L'.repeat(60), start_card: 'c0', end_card: 'c3', status: 'open' }] };
  const r = _timelineSVG({ width: 1200 });
  assert.equal(r.width, 1200);
  assert.match(r.svg, new RegExp('<text x="222" [^>]*><title>' + 'L'.repeat(60) + ' — en suspens</title>' + 'L'.repeat(51) + '…</text>'));
});

test('threads: reversed cards ordered, one missing card takes the other, both missing skipped', () => {
  S.beats = pile(6);
  S.PROJ_CHARS = [];
  S._lastThreads = { threads: [
    { label: 'A', start_card: 'c4', end_card: 'c1', status: 'open' },
    { label: 'B', start_card: 'c2', end_card: 'gone', status: 'resolved' },
    { label: 'C', start_card: 'x', end_card: 'y' },
  ] };
  const d = _timelineData();
  assert.deepEqual(d.threads.map((t) => [t.label, t.start, t.end]), [['A', 1, 4], ['B', 2, 2]]);
  // No separator without character tracks.
  assert.doesNotMatch(_timelineSVG({}).svg, /stroke-dasharray/);
  S._lastThreads = { threads: [] };
  S._lastExtract = { threads: [{ label: 'X', start_card: 'c0', end_card: 'c0' }] };
  assert.deepEqual(_timelineData().threads.map((t) => t.label), ['X']);
});

test('scene headings cleaned into places', () => {
  for (const [h, p] of [
    ['INT. CUISINE - JOUR', 'CUISINE'], ['EXT. Cuisine – nuit', 'Cuisine'], ['INT. CUISINE', 'CUISINE'],
    ['INT. BUREAU DE POLICE - PLUS TARD (SUITE)', 'BUREAU DE POLICE'], ['INT/EXT. VOITURE - CONTINU', 'VOITURE'],
    ['INT.GARE — crépuscule', 'GARE'], ['INT. ' + 'X'.repeat(51), ''],
  ]) assert.equal(_placeOfHeading(h), p, h);
});

test('report picture extent and file stamp', () => {
  assert.deepEqual(_imgExtent(1520, 768), [9777730, 4940327]);
  assert.deepEqual(_imgExtent(1520, 2400), [4209076, 6645910]);
  assert.equal(_stampf(new Date(2025, 2, 14, 9, 5)), '20250314-0905');
});
