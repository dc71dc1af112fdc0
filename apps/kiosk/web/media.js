// The touch screen's music and the second monitor's choice: an operator's `media` command
// plays a style's list in the <audio>, then the tracks that sound like the last one; what
// plays goes back to the application as `media_now`, which also tells the second monitor.
import { invoke, on } from './bridge.js';

const audio = document.getElementById('music');
const trackUrl = (id) => `app://halvora-kiosk/media/track/${encodeURIComponent(id)}`;

let tracks = new Map(); // id → the catalog's track
// { list: track ids in playing order, at: the index playing, played: ids played }, or null
let music = null;
let video = null;
// The number of the last operator's `media` event taken; each report names it, so the
// application drops a report made before a later command reached this page.
let seq = null;

function report() {
  let now = null;
  if (music) {
    const id = music.list[music.at];
    const style = tracks.get(id)?.style ?? music.style;
    now = { style, track: id, number: music.at + 1, playing: !audio.paused };
  }
  invoke('media_now', { music: now, video, seq }).catch(() => {});
}

function playAt(at) {
  music.at = at;
  const id = music.list[at];
  music.played.add(id);
  audio.src = trackUrl(id);
  audio.play().catch(() => {});
  report();
}

// After the list: the similar tracks of the last one not played yet; then silence.
function next() {
  if (!music) return;
  if (music.at + 1 >= music.list.length) {
    const last = tracks.get(music.list[music.at]);
    const more = (last?.similar ?? []).filter((id) => tracks.has(id) && !music.played.has(id));
    music.list.push(...more);
  }
  if (music.at + 1 < music.list.length) {
    playAt(music.at + 1);
  } else {
    stopMusic();
  }
}

function stopMusic() {
  music = null;
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  report();
}

const actions = {
  play_music: (a) => {
    if (!a.tracks.length) return;
    music = { style: a.style, list: [...a.tracks], at: 0, played: new Set() };
    const start = a.start ? music.list.indexOf(a.start) : 0;
    playAt(start < 0 ? 0 : start);
  },
  stop_music: () => stopMusic(),
  play_video: (a) => {
    video = a.video;
    report();
  },
  stop_video: () => {
    video = null;
    report();
  },
};

audio.addEventListener('ended', next);
audio.addEventListener('error', () => {
  if (music && audio.getAttribute('src')) next();
});
audio.addEventListener('play', () => music && report());
audio.addEventListener('pause', () => music && !audio.ended && report());
on('media', (action) => {
  if (Number.isSafeInteger(action.seq)) seq = action.seq;
  actions[action.kind]?.(action);
});

const catalog = await invoke('media_catalog');
tracks = new Map(catalog.tracks.map((t) => [t.id, t]));
