// Results of drag-and-drop in the channel tree, without a page.

// The categories with the dragged one taken out and put at the index the target
// had before the removal: moved down it lands after its target, moved up before
// it. Null when nothing moves (a drop on itself, or an unknown id).
export function moveCategory(categories, draggedId, targetId) {
  const list = Array.isArray(categories) ? categories.slice() : [];
  const from = list.findIndex((c) => c && String(c.id) === String(draggedId));
  const to = list.findIndex((c) => c && String(c.id) === String(targetId));
  if (from < 0 || to < 0 || from === to) return null;
  const [moved] = list.splice(from, 1);
  list.splice(to, 0, moved);
  return list;
}

// The targetIndex a channel drop sends: a row gives its channel's index in the
// category's whole list (hidden channels counted), the header and the empty
// hint give 0, the channel box outside any row gives the list's length.
// Null when the drop sends nothing.
export function channelDropIndex(category, target, draggedChannelId) {
  const channels = category && Array.isArray(category.channels) ? category.channels : [];
  switch (target.kind) {
    case 'row': {
      if (String(target.channelId) === String(draggedChannelId)) return null;
      const i = channels.findIndex((c) => c && String(c.id) === String(target.channelId));
      return i < 0 ? null : i;
    }
    case 'header':
    case 'hint':
      return 0;
    case 'box':
      return channels.length;
    default:
      return null;
  }
}
