// Text contrast as a reader sees it: every visible piece of text against the colour behind it,
// with the ratio of the accessibility guidelines (4.5:1 for body text, 3:1 for large text).

// The texts on the page below their threshold, as { text, ratio, needed } with the ratio rounded
// to two decimals. Disabled controls are left out, as the guidelines leave them out.
export function lowContrast(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, below) => {
      const mix = (k) => top[k] * top.a + below[k] * (1 - top.a);
      return { r: mix("r"), g: mix("g"), b: mix("b"), a: 1 };
    };
    const luminance = ({ r, g, b }) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };

    // The colour behind an element: its own background over those of its ancestors.
    const behind = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) {
        const c = rgba(getComputedStyle(n).backgroundColor);
        if (c.a > 0) layers.push(c);
        if (c.a === 1) break;
      }
      return layers.reduceRight((acc, c) => over(c, acc), { r: 255, g: 255, b: 255, a: 1 });
    };
    const opacity = (node) => {
      let o = 1;
      for (let n = node; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
      return o;
    };

    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const el = t.parentElement;
      const text = t.textContent.trim();
      if (!text || !el.checkVisibility() || el.closest(":disabled")) continue;
      const style = getComputedStyle(el);
      const bg = behind(el);
      const fg = rgba(style.color);
      const seen = over({ ...fg, a: fg.a * opacity(el) }, bg);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const needed = large ? 3 : 4.5;
      const r = ratio(seen, bg);
      if (r < needed) found.push({ text, ratio: Math.round(r * 100) / 100, needed });
    }
    return found;
  });
}
