// What a terminal takes for a link, and where a click on one goes. Schemes are case-insensitive
// (RFC 3986, section 3.1), so "HTTP://" is a web address like "http://"; the opener compares
// texts as they are, so a link reaches it with its scheme in lower case. Only web addresses are
// followed, as xterm.js follows only those of hyperlinks (OSC 8).

// The add-on's own pattern (up to the first white space or quote, without a closing punctuation
// mark or bracket), with the scheme in any case.
export const webLinkPattern = /https?:[/]{2}[^\s"'!*(){}|\\^<>`]*[^\s"':,.!?{}|\\^~[\]`()<>]/i;

// The address a click on the link `url` opens, or null when it is not followed.
export function linkTarget(url: string): string | null {
  const scheme = /^(https?):\/\//i.exec(url)?.[1];
  if (scheme === undefined) return null;
  return scheme.toLowerCase() + url.slice(scheme.length);
}
