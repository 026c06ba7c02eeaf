// Values fixed when the page is built (see scripts/build-site.mjs).
declare const __RELAY_DEFAULT__: string;
declare const __WEB_APP__: string;
