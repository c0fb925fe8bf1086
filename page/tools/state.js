// The dock's working state: focus timer, images, shop editor, player and visualizer,
// sources search. Nothing of it is stored but the player's volume.
export const toolsState = {
  pomoLen: 20, // chosen length of the focus timer, minutes
  pomoT: 1200, // remaining time, seconds
  pomoRun: false, // the countdown is running
  pomoInt: null, // the one-second tick while running
  pomoN: 0, // countdowns run to their end since the page was loaded
  pomoBegun: false, // a tick has passed since the timer was last ready
  MOOD: null, // images of the cloud project MOOD_PID, in the service's order; null before the first load
  MOOD_PID: null, // cloud id whose images MOOD holds; null forces a reload
  SHOP_CACHE: [], // the shop editor's last full list
  _shDelArm: null, // id of the shop entry armed for deletion
  apCur: -1, // index of the current track; -1 before any was chosen
  apPlaySeq: 0, // play requests made; a slow file read answers only for the latest
  apShufOn: false,
  apRepOn: false,
  AC: null, // the audio context, built once
  anaL: null, // its analyser
  apPan: null, // its stereo panner (absent when the engine has none)
  freq: null, // the analyser's frequency bytes
  peaks: new Array(24).fill(0), // peak heights of the mini visualizer
  bigOn: false,
  bigT: 0,
  bass: 0,
  treble: 0,
  wform: null, // waveform bytes of the big visualizer
  srcSeq: 0, // searches made; an answer counts only for the latest
};
