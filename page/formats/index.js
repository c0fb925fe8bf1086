// Front door of the manuscript formats (typed-block editing of screenplay and play
// cards, the reading form of card bodies, the book preview, our ZIP code, the
// manuscript's exports and imports): what other folders take of them.
export { scriptSeedHTML } from './script.js';
export { xesc, fmtBody } from './reading.js';
export { zipStore } from './zip.js';
export { slugf, downloadBlob } from './book.js';
export { wordParagraph, wordParagraphRuns } from './office.js';
