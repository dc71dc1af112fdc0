// What every tab builds its elements with: outside text always as text, never as markup, and
// pictures only through the application.
import { invoke } from './bridge.js';

export const el = (id) => document.getElementById(id);

export function line(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

// The picture at `url` into `img` as a data address from the application; gone when it fails.
export async function showPicture(url, img) {
  try {
    const picture = await invoke('remote_image', { url });
    img.src = `data:${picture.content_type};base64,${picture.base64}`;
  } catch {
    img.remove();
  }
}
