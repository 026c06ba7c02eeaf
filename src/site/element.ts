// The site pages' element builder: the only way their scripts make markup. Texts always go in
// as text nodes, so whatever a server answers can never turn into markup.

export type Child = Node | string | number | null | undefined;

/** A new element of `tag` with the given attributes and children; null children are skipped. */
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs?: Record<string, string> | null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (name === 'class') node.className = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
