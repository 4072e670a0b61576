import { describe, expect, it } from "vitest";
import { linkTarget, webLinkPattern } from "@/terminal/link-target";

// The opener's scope for what a terminal follows: "http://*" and "https://*", case counting.
const openerTakes = (url: string): boolean => url.startsWith("http://") || url.startsWith("https://");

describe("terminal links", () => {
  it.each([
    { text: "https://example.org/a?b=c#d", link: "https://example.org/a?b=c#d", opened: "https://example.org/a?b=c#d" },
    { text: "see http://example.org/x.", link: "http://example.org/x", opened: "http://example.org/x" },
    { text: "HTTP://EXAMPLE.ORG/Path", link: "HTTP://EXAMPLE.ORG/Path", opened: "http://EXAMPLE.ORG/Path" },
    { text: "(Https://example.org/y)", link: "Https://example.org/y", opened: "https://example.org/y" },
    { text: "httpx://example.org", link: null, opened: null },
    { text: "ftp://example.org", link: null, opened: null },
  ])("$text is a link to $link that opens $opened", ({ text, link, opened }) => {
    const found = webLinkPattern.exec(text)?.[0] ?? null;
    expect(found).toBe(link);
    if (found !== null) expect(linkTarget(found)).toBe(opened);
  });

  // Hyperlinks (OSC 8) carry any address; xterm.js hands over only those whose scheme is http or
  // https, in any case.
  it.each([
    { url: "https://127.0.0.1/real-target", opened: "https://127.0.0.1/real-target" },
    { url: "HTTPS://127.0.0.1/Real", opened: "https://127.0.0.1/Real" },
    { url: "hTtP://x", opened: "http://x" },
    { url: "javascript:alert(1)", opened: null },
    { url: "file:///etc/passwd", opened: null },
    { url: "mailto:someone@example.org", opened: null },
    { url: "https:example.org", opened: null },
    { url: " https://example.org", opened: null },
  ])("the hyperlink $url opens $opened", ({ url, opened }) => {
    expect(linkTarget(url)).toBe(opened);
  });

  it.each(["https://a", "HTTP://A", "Https://a/b", "http://x/%20y"])("the opener takes what %s opens", (url) => {
    const opened = linkTarget(url);
    expect(opened).not.toBeNull();
    expect(openerTakes(opened ?? "")).toBe(true);
  });
});
