// Calls between features that a build may not contain yet: a feature provides
// a function under a name, and callers reach it only when it is there.

const provided = new Map();

export function provideFeature(name, fn) {
  if (typeof fn === 'function') provided.set(name, fn);
}

export function hasFeature(name) {
  return provided.has(name);
}

// Calls the named feature function when it exists; answers undefined otherwise.
export function callFeature(name, ...args) {
  const fn = provided.get(name);
  return fn ? fn(...args) : undefined;
}
