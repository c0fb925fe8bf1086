// The sheets' working state: unfolded cards, the chronology frieze's scale, pan and
// popup, and the read-only view's empty records.
export const sheetsState = {
  RO_OBJECTS: null, // its objects (nothing fills them: the catalogue record has none)
  RO_TIMELINE: null, // its chronology (idem)
  _charOpen: {}, // character id -> true while its card is unfolded (kept for the page's life)
  _objOpen: {}, // object id -> true while its card is unfolded
  _tlZoom: 1, // zoom of the chronology frieze, 0.5 to 40, kept across projects
  _tlLo: 0, // decimal year at the left end of the frieze's drawing area
  _tlHi: 1, // decimal year at its right end
  _tlSpan: 1, // _tlHi - _tlLo, > 0 after every build
  _tlAnyNum: false, // some event has a numeric start: the frieze has a date scale
  _tlEditId: null, // id of the event open in the popup; null for a new one
  _tlPan: null, // pan in progress: { x, sl }
  _tlDrag: null, // drag of an event in progress
  _tlPanWired: false, // the document's move and release listeners are installed
};
