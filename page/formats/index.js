// Front door of the manuscript formats: typed-block editing of screenplay and play
// cards, the reading form of card bodies, the book preview, our ZIP code and the
// manuscript's exports (EPUB, DOCX, ODT, the bible, the print document for the PDF)
// and imports (DOCX, ODT, Final Draft).
export {
  SCRIPT_EL, scriptCfg, isScript, _isScene, _isTrans, _isChar, seedBlocks, blocksToHTML, scriptSeedHTML,
  currentBlock, setElType, cycleEl, newBlockAfter, normalizeScript, saveScript, updateElBar, scriptWire,
} from './script.js';
export { xesc, plainLine, _htmlRuns, paras, scriptToXhtml, fmtBody } from './reading.js';
export { TRIMS, PREV_MARGIN, openPreview, renderPreview, closePreview } from './preview.js';

export { crc32, zipBytes, zipStore, inflateRaw, unzipEntry, UNZIP_MAX } from './zip.js';
export { slugf, downloadBlob, bookBlocks, bookBlocksSliced, runNow, runSliced, _bibleBlocks } from './book.js';
export { wordParagraph, wordParagraphRuns, docxEntries, odtEntries, exportDOCX, exportODT } from './office.js';
export { epubChapters, epubEntries, exportEPUB } from './epub.js';
export {
  PDF_TRIMS, bookTitle, exportBook, openExport, closeExport, exFmtChange, doExport, buildPrintHTML, exportPDF,
} from './exportdlg.js';

export {
  IMPORT_MAX, parseDocx, parseOdt, readDocParas, escRe, buildFromDoc, docLevels, docParas, openDocImport, docSplitChange,
  docOpts, docPreview, closeDocImport, doDocImport, importDoc, fdxToCards, importFDX,
} from './import.js';
