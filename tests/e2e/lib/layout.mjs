// Measures of what the window draws: which characters of a text are seen, whether a control stands
// inside its pane and uncovered, and what a toast stands over at the moment it appears.

// The characters of `element`'s text that are drawn inside every clipping box around them (an
// ellipsis or a pane's edge hides the others), in text order, and the title shown on hover (the
// element's own or its nearest ancestor's). `gaps` lists where, in `shown`, a character stands
// apart from the one drawn before it on its line: room that no character of the text fills.
export async function shownText(driver, element) {
  return driver.executeScript(
    `const element = arguments[0];
     const clipsOf = (node) => {
       const clips = [];
       for (let box = node.parentElement; box && box !== document.documentElement; box = box.parentElement) {
         if (getComputedStyle(box).overflowX !== "visible") clips.push(box.getBoundingClientRect());
       }
       return clips;
     };
     const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
     const range = document.createRange();
     let shown = "";
     const gaps = [];
     let before = null;
     for (let node = walker.nextNode(); node; node = walker.nextNode()) {
       const text = node.data;
       const clips = clipsOf(node);
       for (let i = 0; i < text.length; ) {
         const size = text.codePointAt(i) > 0xffff ? 2 : 1;
         range.setStart(node, i);
         range.setEnd(node, i + size);
         const r = range.getBoundingClientRect();
         if (r.width > 0 && clips.every((c) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5)) {
           if (before && Math.abs(r.top - before.top) < 1 && r.left - before.right > 1) gaps.push(shown.length);
           before = r;
           shown += text.slice(i, i + size);
         }
         i += size;
       }
     }
     return { shown, gaps, title: element.closest("[title]")?.getAttribute("title") ?? null, full: element.textContent };`,
    element,
  );
}

// Whether `element` stands whole inside `pane` (an element or null for the window) and a click at
// its centre reaches it: "" when it does, else what is wrong.
export async function reachable(driver, element, pane = null) {
  return driver.executeScript(
    `const [element, pane] = arguments;
     const r = element.getBoundingClientRect();
     const p = pane ? pane.getBoundingClientRect() : { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
     if (r.width === 0 || r.height === 0) return "not drawn";
     if (r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5)
       return "outside its pane: " + JSON.stringify([r.left, r.top, r.right, r.bottom]) + " in " + JSON.stringify([p.left, p.top, p.right, p.bottom]);
     const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return top && (top === element || element.contains(top)) ? "" : "covered by " + (top ? top.outerHTML.slice(0, 160) : "nothing");`,
    element,
    pane,
  );
}

// From now on, each toast that appears is checked, in the moment it is added to the page and before
// any timer can close it, against the controls `selectors` name ({ name: css }; the last match
// drawn counts, e.g. the last tab): what stands at each control's centre once the toast is in its place
// (its sliding entrance set aside). Read with coverings().
export async function watchCoverings(driver, selectors) {
  await driver.executeScript(
    `const selectors = arguments[0];
     window.__TAVRO_E2E_COVERINGS__ = [];
     window.__TAVRO_E2E_COVER_WATCH__?.disconnect();
     const seen = new WeakSet();
     const check = () => {
       for (const toast of document.querySelectorAll(".mantine-Notification-root")) {
         if (seen.has(toast)) continue;
         seen.add(toast);
         // The toast where it comes to rest: no transform on the way up to its column.
         const moved = [];
         for (let box = toast; box && !box.matches(".mantine-Notifications-root"); box = box.parentElement) {
           moved.push([box, box.style.getPropertyValue("transform"), box.style.getPropertyPriority("transform"), box.style.getPropertyValue("transition")]);
           box.style.setProperty("transition", "none");
           box.style.setProperty("transform", "none", "important");
         }
         const controls = {};
         for (const [name, css] of Object.entries(selectors)) {
           const all = [...document.querySelectorAll(css)].filter((el) => el.getClientRects().length > 0);
           const control = all[all.length - 1];
           if (!control) { controls[name] = "absent"; continue; }
           const r = control.getBoundingClientRect();
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           controls[name] = top && (top === control || control.contains(top)) ? "" : toast.contains(top) ? "covered by the toast" : "covered by " + (top ? top.outerHTML.slice(0, 120) : "nothing");
         }
         for (const [box, transform, priority, transition] of moved) {
           box.style.setProperty("transform", transform, priority);
           box.style.setProperty("transition", transition);
         }
         window.__TAVRO_E2E_COVERINGS__.push({ text: toast.textContent.replace(/\\s+/g, " ").trim(), controls });
       }
     };
     window.__TAVRO_E2E_COVER_WATCH__ = new MutationObserver(check);
     window.__TAVRO_E2E_COVER_WATCH__.observe(document.body, { subtree: true, childList: true });`,
    selectors,
  );
}

export async function coverings(driver) {
  return driver.executeScript("return window.__TAVRO_E2E_COVERINGS__ ?? []");
}
