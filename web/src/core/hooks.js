// Calls between features that a build may not contain yet: a feature provides
// a function under a name, and callers reach it only when it is there.

const provided = new Map();

export function provideFeature(name, fn) {
  if (typeof fn === 'function') provided.set(name, fn);
}

// Adds a part to a function that several features share (a page-start hook):
// the parts run in the order they were added, each even when an earlier one
// throws (whose error is then passed on).
export function extendFeature(name, fn) {
  if (typeof fn !== 'function') return;
  const earlier = provided.get(name);
  if (!earlier) {
    provided.set(name, fn);
    return;
  }
  provided.set(name, (...args) => {
    try {
      earlier(...args);
    } finally {
      fn(...args);
    }
  });
}

export function hasFeature(name) {
  return provided.has(name);
}

// Calls the named feature function when it exists; answers undefined otherwise.
export function callFeature(name, ...args) {
  const fn = provided.get(name);
  return fn ? fn(...args) : undefined;
}
