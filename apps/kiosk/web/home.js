// The home screen: the headlines and the market figures, asked of the application now and
// again (it keeps both and asks the sources only when they are due). Every text from outside
// goes in as text, never as markup; a picture comes only through the application.
import { invoke } from './bridge.js';

const el = (id) => document.getElementById(id);
const refreshMs = 60 * 1000;

function line(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

const two = (n) => String(n).padStart(2, '0');
function when(ms) {
  if (ms === null) return '';
  const d = new Date(ms);
  return `${d.getMonth() + 1}월 ${d.getDate()}일 ${two(d.getHours())}:${two(d.getMinutes())}`;
}

async function showPicture(url, img) {
  try {
    const picture = await invoke('remote_image', { url });
    img.src = `data:${picture.content_type};base64,${picture.base64}`;
  } catch {
    img.remove();
  }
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

refresh();
setInterval(refresh, refreshMs);
window.hvHome = Object.freeze({ refresh });
