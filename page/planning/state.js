// The montage track's layout and gestures, and the search's debounce.
export const planningState = {
  montageFit: 0, // fitted scale of the last fitting layout: the lower zoom bound
  mtPositions: [], // {x, w} of each box of the last layout, by track position
  mtDrag: null, // gesture on a box: {from, to, moved}
  mtWired: false, // the montage's document key handler is installed
  _searchT: null, // pending debounce of the global search
  montageScale: 0, // zoom of the montage track; 0 = fit at the next layout
};
