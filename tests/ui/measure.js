// Runs inside a page (sent by the page tests through WebDriver and by the end-to-end tests
// through the web engine's inspector): measures what the page shows as it is laid out now.
// Function declarations only, so that the text can be prefixed to `return measure();`.

// The least contrast of text against what lies behind it (WCAG AA for body text).
const MIN_CONTRAST = 4.5;
// The least room between a text block and the edge of a framed box beside it, in CSS pixels.
const MIN_GAP = 4;
// Marks that must not begin a line, and marks that must not end one.
const NO_LINE_START = /^[)\]}»’”,.;:!?\u2026]/;
const NO_LINE_END = /[([{«„‚‘“]$/;
// Characters a person does not see.
const INVISIBLE_CHAR = /[\u00ad\u200b\u2060\ufeff]/;
const INVISIBLE = new RegExp(INVISIBLE_CHAR.source, 'g');

function isShown(element) {
  if (!element || element.getClientRects().length === 0) return false;
  return getComputedStyle(element).visibility !== 'hidden';
}

function label(element) {
  let name = element.tagName.toLowerCase();
  if (element.id) name += `#${element.id}`;
  if (typeof element.className === 'string' && element.className) name += `.${element.className.trim().split(/\s+/).join('.')}`;
  const text = (element.innerText || '').replace(/\s+/g, ' ').trim();
  return text ? `${name} "${text.length > 40 ? `${text.slice(0, 40)}\u2026` : text}"` : name;
}

// The shown elements with text of their own (a non-blank text node as a direct child).
function textElements(root) {
  return [...root.querySelectorAll('*')].filter(
    (element) => isShown(element) && [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim()),
  );
}

// The lines an element's own text is laid out in: their text, their words' boxes (left and
// right), and the line's left, right, top and bottom.
function linesOf(element) {
  const lines = [];
  const range = document.createRange();
  for (const node of element.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    let word = null;
    for (let i = 0; i < node.data.length; i += 1) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      // A character at a break may also report an empty box at the end of the line before.
      const rects = [...range.getClientRects()];
      const rect = rects.find((r) => r.width > 0) || rects.find((r) => r.height > 0);
      if (!rect) continue;
      let line = lines[lines.length - 1];
      if (!line || rect.top >= line.top + line.height / 2) {
        line = { text: '', words: [], left: rect.left, right: rect.left, top: rect.top, bottom: rect.bottom, height: rect.height };
        lines.push(line);
        word = null;
      }
      line.text += node.data[i];
      line.bottom = Math.max(line.bottom, rect.bottom);
      if (/\s/.test(node.data[i])) {
        word = null;
        continue;
      }
      if (INVISIBLE_CHAR.test(node.data[i])) continue;
      if (!word) {
        word = { left: rect.left, right: rect.right };
        line.words.push(word);
      }
      word.right = Math.max(word.right, rect.right);
      line.left = Math.min(line.left, ...line.words.map((w) => w.left));
      line.right = Math.max(line.right, rect.right);
    }
  }
  for (const line of lines) line.text = line.text.replace(INVISIBLE, '').trim();
  return lines.filter((line) => line.text);
}

// Whether moving the last word of a line onto the next would make the longer of the two
// shorter: a heading laid out like that leaves a word behind that belongs with the rest.
function leavesWordBehind(upper, lower) {
  if (upper.words.length < 2) return false;
  const [before, last] = upper.words.slice(-2);
  const space = last.left - before.right;
  const upperAfter = before.right - upper.left;
  const lowerAfter = lower.right - lower.left + space + (last.right - last.left);
  return Math.max(upperAfter, lowerAfter) < Math.max(upper.right - upper.left, lower.right - lower.left) - 1;
}

function parseColor(text) {
  const numbers = (text.match(/[\d.]+%?/g) || []).map((n) => (n.endsWith('%') ? parseFloat(n) / 100 : parseFloat(n)));
  if (text.startsWith('color(srgb')) {
    const [r, g, b, a = 1] = numbers;
    return [r * 255, g * 255, b * 255, a];
  }
  const [r = 0, g = 0, b = 0, a = 1] = numbers;
  return [r, g, b, a];
}

// `top` (with its alpha) laid over an opaque `bottom`.
function over(top, bottom) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
}

function luminance([r, g, b]) {
  const channel = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// The opaque colour behind an element: the backgrounds of it and its ancestors laid over each
// other from the canvas up.
function backdrop(element) {
  const layers = [];
  for (let e = element; e; e = e.parentElement) {
    const color = parseColor(getComputedStyle(e).backgroundColor);
    if (color[3] > 0) layers.push(color);
    if (color[3] >= 1) break;
  }
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  let base = layers.length && layers[layers.length - 1][3] >= 1 ? layers.pop() : dark ? [18, 18, 18, 1] : [255, 255, 255, 1];
  while (layers.length) base = over(layers.pop(), base);
  return base;
}

function opacity(element) {
  let value = 1;
  for (let e = element; e; e = e.parentElement) value *= parseFloat(getComputedStyle(e).opacity);
  return value;
}

// The element is the frame of a box (a border on top or bottom, or a control) beside text.
function framedEdges(element) {
  const style = getComputedStyle(element);
  const control = element.matches('button, input, select, textarea');
  const visible = (side) =>
    parseFloat(style[`border${side}Width`]) > 0 && parseColor(style[`border${side}Color`])[3] > 0;
  return { top: control || visible('Top'), bottom: control || visible('Bottom') };
}

// Everything found wrong with the page as shown, one text per fault.
function measure() {
  const problems = [];
  const main = document.querySelector('main');
  const card = main.getBoundingClientRect();

  const scroller = document.scrollingElement;
  if (scroller.scrollWidth > window.innerWidth) {
    problems.push(`the page is wider than the window (${scroller.scrollWidth} > ${window.innerWidth})`);
  }
  if (card.left < 0 || card.right > window.innerWidth) problems.push('the card does not fit the window across');

  const texts = textElements(document.body);
  for (const element of texts) {
    const style = getComputedStyle(element);
    const name = label(element);
    const lines = linesOf(element);

    // Controls keep their text on one line.
    if (element.closest('button, label, .folder') && lines.length > 1) {
      problems.push(`${name} wraps onto ${lines.length} lines: ${lines.map((l) => JSON.stringify(l.text)).join(' / ')}`);
    }
    // Headings take at most two lines, as even as their words allow.
    if (/^H[1-6]$/.test(element.tagName)) {
      if (lines.length > 2) problems.push(`${name} takes ${lines.length} lines`);
      if (lines.some((line, i) => i > 0 && leavesWordBehind(lines[i - 1], line))) {
        problems.push(`${name} is unbalanced: ${lines.map((l) => JSON.stringify(l.text)).join(' / ')}`);
      }
    }
    for (let i = 1; i < lines.length; i += 1) {
      if (NO_LINE_START.test(lines[i].text) || NO_LINE_END.test(lines[i - 1].text)) {
        problems.push(`${name} breaks badly: ${JSON.stringify(lines[i - 1].text)} / ${JSON.stringify(lines[i].text)}`);
      }
      if (lines[i].top < lines[i - 1].bottom - 1) problems.push(`${name} has lines that overlap`);
    }

    // No text runs out of its box, except where the box cuts it with an ellipsis on purpose.
    if (style.display !== 'inline' && style.textOverflow !== 'ellipsis' && element.scrollWidth > element.clientWidth + 1) {
      problems.push(`${name} overflows its box (${element.scrollWidth} > ${element.clientWidth})`);
    }
    const box = element.getBoundingClientRect();
    if (main.contains(element) && (box.left < card.left - 0.5 || box.right > card.right + 0.5)) {
      problems.push(`${name} sticks out of the card`);
    }

    // Text stands out from what lies behind it, unless it is a control that cannot be used.
    if (!element.closest(':disabled')) {
      const back = backdrop(element);
      const color = parseColor(style.color);
      const seen = over([color[0], color[1], color[2], color[3] * opacity(element)], back);
      const ratio = contrast(seen, back);
      if (ratio < MIN_CONTRAST) problems.push(`${name} has a contrast of ${ratio.toFixed(2)}:1 (${style.color} on rgb(${back.slice(0, 3).map(Math.round).join(', ')}))`);
    }
  }

  // A text block keeps some room from a framed box above or below it (a border, a control).
  const blocks = texts.filter((e) => getComputedStyle(e).display !== 'inline');
  const frames = [...document.body.querySelectorAll('*')].filter(isShown);
  for (const block of blocks) {
    const b = block.getBoundingClientRect();
    for (const frame of frames) {
      if (frame === block || frame.contains(block) || block.contains(frame)) continue;
      const edges = framedEdges(frame);
      const f = frame.getBoundingClientRect();
      if (Math.min(b.right, f.right) - Math.max(b.left, f.left) <= 0) continue;
      if (edges.top && b.bottom <= f.top + 0.5 && f.top - b.bottom < MIN_GAP) {
        problems.push(`${label(block)} sits ${(f.top - b.bottom).toFixed(1)} px above ${label(frame)}`);
      }
      if (edges.bottom && b.top >= f.bottom - 0.5 && b.top - f.bottom < MIN_GAP) {
        problems.push(`${label(block)} sits ${(b.top - f.bottom).toFixed(1)} px below ${label(frame)}`);
      }
    }
  }
  return problems;
}

// For each selector, the text a person reads in the first shown element it finds (invisible
// formatting characters left out), or null when none is shown.
function shownTexts(selectors) {
  return selectors.map((selector) => {
    const element = [...document.querySelectorAll(selector)].find(isShown);
    return element ? element.innerText.replace(INVISIBLE, '') : null;
  });
}
