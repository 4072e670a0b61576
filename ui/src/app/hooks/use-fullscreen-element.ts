import { useEffect, useState } from "react";

interface FullscreenDocument extends Document {
  webkitFullscreenElement?: Element | null;
}

function shownFullscreen(): HTMLElement | null {
  const doc = document as FullscreenDocument;
  const element = doc.fullscreenElement ?? doc.webkitFullscreenElement ?? null;
  return element instanceof HTMLElement ? element : null;
}

// The element the document shows fullscreen, or null. While one is shown, nothing outside it is
// drawn, so whatever floats over the page (toasts) has to be put inside it.
export function useFullscreenElement(): HTMLElement | null {
  const [element, setElement] = useState(shownFullscreen);
  useEffect(() => {
    const onChange = () => setElement(shownFullscreen());
    document.addEventListener("fullscreenchange", onChange);
    document.addEventListener("webkitfullscreenchange", onChange);
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      document.removeEventListener("webkitfullscreenchange", onChange);
    };
  }, []);
  return element;
}
