// The only two ways page markup comes into being. Every text goes in as a text node, so a name or a
// message from the network can never turn into markup.

/** What a view may pass as a child: missing values and false are skipped, lists are flattened. */
export type Child = Node | string | number | boolean | null | undefined | readonly Child[];

export type Attrs = Record<string, unknown>;

const SVG_NS = 'http://www.w3.org/2000/svg';

// Live properties: the attribute would only set the initial state of a control.
const PROPERTIES = new Set(['value', 'checked', 'disabled', 'selected']);

function append(parent: Node, children: readonly Child[]): void {
  for (const child of children.flat(3) as unknown[]) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/** A new element of `tag` with the given attributes, listeners and children. */
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs?: Attrs | null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') node.className = String(value);
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value as EventListener);
    else if (PROPERTIES.has(name)) (node as unknown as Record<string, unknown>)[name] = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

/** A new element in the SVG namespace (icons and the QR code); attributes are set as given. */
export function svg<K extends keyof SVGElementTagNameMap>(
  tag: K,
  attrs: Record<string, string | number>,
  ...children: SVGElement[]
): SVGElementTagNameMap[K] {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  node.append(...children);
  return node;
}
