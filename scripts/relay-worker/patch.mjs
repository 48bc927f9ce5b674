// Adapts a copy of the relay worker's source (mediasoup's worker/ folder) to
// build against Debian's libraries instead of meson subprojects:
//  - every subproject() becomes a dependency() on the system library;
//  - the unit tests and fuzzer (catch2) and the static link_whole of the
//    subproject libraries are dropped;
//  - the meson floor goes down to Debian's 1.0;
//  - libsrtp 3 calls go through srtp_compat.h onto libsrtp 2;
//  - the DTLS BIO callback hands OpenSSL's own result back for every
//    BIO_CB_RETURN call (it overrode BIO_ctrl answers before, which made
//    OpenSSL with kernel TLS skip its write buffer and crash in SSL_read).
// Usage: node patch.mjs WORKER_DIR
import { readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Replaces exactly one match; a source that no longer matches stops the build.
function replaceOnce(text, pattern, replacement, what) {
  const matches = typeof pattern === 'string' ? text.split(pattern).length - 1 : (text.match(new RegExp(pattern.source, `${pattern.flags.replace('g', '')}g`)) || []).length;
  if (matches !== 1) throw new Error(`relay worker patch: ${what}: expected one match, found ${matches}`);
  return text.replace(pattern, replacement);
}

const SYSTEM_DEPENDENCIES = `openssl_dep = dependency('openssl')
libuv_dep = dependency('libuv')
libsrtp_dep = dependency('libsrtp2')
usrsctp_dep = dependency('usrsctp')
absl_container_dep = dependency('absl_flat_hash_map')
absl_strings_dep = dependency('absl_strings')
absl_types_dep = [dependency('absl_optional'), dependency('absl_variant')]
flatbuffers_dep = dependency('flatbuffers')

`;

// Subproject variables as the worker's meson files name them, and the system dependency for each.
const VARIABLES = {
  "openssl_proj.get_variable('openssl_dep')": 'openssl_dep',
  "libuv_proj.get_variable('libuv_dep')": 'libuv_dep',
  "abseil_cpp_proj.get_variable('absl_strings_dep')": 'absl_strings_dep',
  "abseil_cpp_proj.get_variable('absl_types_dep')": 'absl_types_dep',
  "flatbuffers_proj.get_variable('flatbuffers_dep')": 'flatbuffers_dep',
};

const REPLACED_PROJECTS = /\b(openssl|libuv|libsrtp3|usrsctp|abseil_cpp|catch2|flatbuffers)_proj\b/;

export function patchMainMeson(text) {
  let t = replaceOnce(text, "meson_version: '>= 1.1.0'", "meson_version: '>= 1.0.0'", 'meson_version');
  t = replaceOnce(t, /^openssl_proj = subproject\([\s\S]*?\n(?=# flatbuffers schemas subdirectory\.)/m, SYSTEM_DEPENDENCIES, 'subprojects');
  t = replaceOnce(
    t,
    /^dependencies = \[[\s\S]*?\n\]\n/m,
    `dependencies = [
  absl_container_dep,
  openssl_dep,
  libuv_dep,
  libsrtp_dep,
  usrsctp_dep,
  flatbuffers_dep,
  flatbuffers_generator_dep,
  libwebrtc_dep,
]
`,
    'dependencies',
  );
  t = replaceOnce(t, /^link_whole = \[[\s\S]*?\n\]\n/m, 'link_whole = [\n  libwebrtc,\n]\n', 'link_whole');
  // Unit tests, sanitizer builds and the fuzzer need catch2 and are not built here.
  t = replaceOnce(t, /^test_sources = \[[\s\S]*$/m, '', 'tests');
  // Only the Windows and liburing branches (not taken here) keep their subprojects.
  if (REPLACED_PROJECTS.test(t)) throw new Error('relay worker patch: a subproject reference is left in meson.build');
  return t;
}

export function patchLibwebrtcMeson(text) {
  let t = replaceOnce(text, /^abseil_cpp_proj = subproject\([\s\S]*?\n\)\n/m, '', 'libwebrtc abseil subproject');
  for (const [from, to] of Object.entries(VARIABLES)) t = t.split(from).join(to);
  if (REPLACED_PROJECTS.test(t)) throw new Error('relay worker patch: a subproject reference is left in deps/libwebrtc/meson.build');
  return t;
}

export function patchDtlsTransport(text) {
  return replaceOnce(
    text,
    '(operationType == BIO_CB_RETURN) ? static_cast<long>(ret) : 1',
    '((operationType & BIO_CB_RETURN) != 0) ? static_cast<long>(ret) : 1',
    'DTLS BIO callback',
  );
}

export function patchSrtpInclude(text) {
  return replaceOnce(text, '#include <srtp.h>', '#include "srtp_compat.h"', 'srtp include');
}

export function patchWorkerSource(workerDir) {
  const edit = (rel, fn) => {
    const file = join(workerDir, rel);
    writeFileSync(file, fn(readFileSync(file, 'utf8')));
  };
  edit('meson.build', patchMainMeson);
  edit('deps/libwebrtc/meson.build', patchLibwebrtcMeson);
  edit('src/RTC/DtlsTransport.cpp', patchDtlsTransport);
  edit('include/DepLibSRTP.hpp', patchSrtpInclude);
  edit('include/RTC/SrtpSession.hpp', patchSrtpInclude);
  copyFileSync(join(here, 'srtp_compat.h'), join(workerDir, 'include', 'srtp_compat.h'));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  if (!process.argv[2]) {
    console.error('usage: node patch.mjs WORKER_DIR');
    process.exit(2);
  }
  patchWorkerSource(process.argv[2]);
}
