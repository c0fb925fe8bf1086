// Front door of the planning views (the montage timeline and its saved montages, the
// header statistics strip, the global search, the mind-map assistant): what other
// folders take of them.
export { closeMontage } from './montage.js';
