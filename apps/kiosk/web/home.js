// The home screen: the greeting and the weather of the kiosk's place, the headlines and the
// market figures, asked of the application now and again (it keeps the feeds and the greeting
// and asks their sources only when they are due). Every text from outside goes in as text,
// never as markup; a picture comes only through the application.
import { invoke, on } from './bridge.js';
import { el, line, showPicture } from './dom.js';

const refreshMs = 60 * 1000;
// The IoT service is asked afresh each time; the weather changes slowly.
const weatherRefreshMs = 10 * 60 * 1000;

const two = (n) => String(n).padStart(2, '0');
function when(ms) {
  if (ms === null) return '';
  const d = new Date(ms);
  return `${d.getMonth() + 1}월 ${d.getDate()}일 ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function newsItem(item) {
  const node = document.createElement('li');
  node.className = 'news-item';
  if (item.image !== null) {
    const img = document.createElement('img');
    img.className = 'news-picture';
    img.alt = '';
    node.appendChild(img);
    showPicture(item.image, img);
  }
  const text = document.createElement('div');
  text.className = 'news-text';
  text.appendChild(line('h3', 'news-title', item.title));
  const meta = [item.source, when(item.published_ms)].filter((t) => t !== '').join(' · ');
  text.appendChild(line('p', 'news-meta', meta));
  if (item.summary !== '') text.appendChild(line('p', 'news-summary', item.summary));
  node.appendChild(text);
  return node;
}

function showNews(items) {
  el('news').replaceChildren(...items.slice(0, 20).map(newsItem));
  el('news-state').hidden = items.length > 0;
  el('home').dataset.news = String(items.length);
}

const number = (v, digits) =>
  v.toLocaleString('ko-KR', { minimumFractionDigits: digits, maximumFractionDigits: digits });

function showFigure(id, figure) {
  const box = el(`figure-${id}`);
  box.querySelector('.figure-value').textContent = figure.value === null ? '—' : number(figure.value, 2);
  const change = box.querySelector('.figure-change');
  const pct = figure.change_pct;
  change.textContent = pct === null ? '' : `${pct > 0 ? '+' : ''}${number(pct, 2)}%`;
  box.dataset.trend = pct === null || pct === 0 ? 'flat' : pct > 0 ? 'up' : 'down';
}

function showMarket(snapshot) {
  showFigure('kospi', snapshot.kospi);
  showFigure('kosdaq', snapshot.kosdaq);
  showFigure('usd_krw', snapshot.usd_krw);
  const open = snapshot.market_open;
  el('market-state').textContent = open === null ? '' : open ? '장 운영 중' : '장 마감';
  el('home').dataset.market = 'shown';
}

// Neither command fails; a lost bridge call is simply tried again next time.
async function refresh() {
  await Promise.all([
    invoke('home_news').then(showNews, () => {}),
    invoke('home_market').then(showMarket, () => {}),
  ]);
}

// The weather answer is the IoT service's own: any member may be missing or of another kind.
const given = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const word = (v) => (typeof v === 'string' && v.trim() !== '' ? v : null);
const record = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});
const entries = (v) => (Array.isArray(v) ? v.map(record) : []);
const degrees = (v) => `${Math.round(v)}°`;
const largest = (values) => {
  const numbers = values.map(given).filter((v) => v !== null);
  return numbers.length === 0 ? null : Math.max(...numbers);
};

// The fine-dust grade as a word: the overall grade, else the PM10 one.
function airGrade(answer) {
  const air = record(answer.pollutionCurrent);
  return word(air.overallGrade) ?? word(air.pm10Grade);
}

// The summary the greeting is written from; none without a weather status to go by. The chance
// of rain is the highest of the coming six hours; the hour is this kiosk's clock's.
function greetingWeather(answer) {
  const now = record(answer.current);
  const cond = word(now.status);
  if (cond === null) return null;
  const weather = { cond, hour: new Date().getHours() };
  const temp = given(now.temp);
  if (temp !== null) weather.temp = temp;
  const rain = largest(entries(answer.hourly).slice(0, 6).map((h) => h.pop));
  if (rain !== null) weather.rain_prob = rain;
  const air = airGrade(answer);
  if (air !== null) weather.air = air;
  const uv = given(now.uvIndex);
  if (uv !== null) weather.uv = uv;
  return weather;
}

function dayLabel(date) {
  const m = typeof date === 'string' ? /^(\d{4})-(\d{2})-(\d{2})/.exec(date) : null;
  if (m === null) return word(date) ?? '';
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const ahead = Math.round((day - today) / 86400000);
  if (ahead === 0) return '오늘';
  if (ahead === 1) return '내일';
  return `${Number(m[2])}/${Number(m[3])}`;
}

function forecastDay(day) {
  const node = document.createElement('li');
  node.className = 'forecast-day';
  node.appendChild(line('span', 'forecast-date', dayLabel(day.date)));
  const am = word(day.amStatus);
  const pm = word(day.pmStatus);
  const status = am !== null && pm !== null && am !== pm ? `${am}/${pm}` : am ?? pm ?? '';
  node.appendChild(line('span', 'forecast-status', status));
  const low = given(day.tempMin);
  const high = given(day.tempMax);
  const temps = [low, high].filter((v) => v !== null).map(degrees).join(' / ');
  node.appendChild(line('span', 'forecast-temp', temps));
  const pop = largest([day.amPop, day.pmPop]);
  node.appendChild(line('span', 'forecast-pop', pop === null ? '' : `강수 ${Math.round(pop)}%`));
  return node;
}

function showWeather(answer) {
  const now = record(answer.current);
  el('weather-status').textContent = word(now.status) ?? '';
  const temp = given(now.temp);
  el('weather-temp').textContent = temp === null ? '' : degrees(temp);
  const feels = given(now.feelsLike);
  const humidity = given(now.humidity);
  const air = airGrade(answer);
  const uv = given(now.uvIndex);
  el('weather-detail').textContent = [
    feels === null ? null : `체감 ${degrees(feels)}`,
    humidity === null ? null : `습도 ${Math.round(humidity)}%`,
    air === null ? null : `미세먼지 ${air}`,
    uv === null ? null : `자외선 ${Math.round(uv)}`,
  ]
    .filter((t) => t !== null)
    .join(' · ');
  const place = record(answer.location);
  const name =
    word(place.label) ?? [place.city, place.district, place.neighborhood].map(word).filter((t) => t).join(' ');
  const d = new Date();
  el('weather-place').textContent = [name, `${two(d.getHours())}:${two(d.getMinutes())} 기준`]
    .filter((t) => t !== '')
    .join(' · ');
  el('weather-forecast').replaceChildren(...entries(answer.daily).slice(0, 4).map(forecastDay));
  el('home').dataset.weather = 'shown';
}

function showGreeting(greeting) {
  const { line1, line2 } = record(greeting);
  if (typeof line1 !== 'string' || typeof line2 !== 'string') throw new Error('no greeting');
  el('greeting-line1').textContent = line1;
  el('greeting-line2').textContent = line2;
}

// A failed call changes nothing on the screen: the last weather (with its time) and the last
// greeting stay, and the lines are never a failure's text.
async function weatherOnce() {
  let answer;
  try {
    answer = record(await invoke('iot_weather'));
  } catch {
    return;
  }
  showWeather(answer);
  const weather = greetingWeather(answer);
  if (weather === null) return;
  try {
    showGreeting(await invoke('ai_greeting', { weather }));
    el('greeting').dataset.state = 'shown';
  } catch {
    el('greeting').dataset.state = 'failed';
  }
}

// One run at a time, in the order asked.
let weatherRun = Promise.resolve();
function refreshWeather() {
  weatherRun = weatherRun.then(weatherOnce).catch((e) => console.error(e));
  return weatherRun;
}

refresh();
setInterval(refresh, refreshMs);
refreshWeather();
setInterval(refreshWeather, weatherRefreshMs);
// The kiosk's place is known once its authorisation is granted: its weather need not wait.
on('screen', (state) => {
  if (state.screen === 'ready' && state.place !== undefined && state.place !== null) refreshWeather();
});
window.hvHome = Object.freeze({ refresh, refreshWeather });
