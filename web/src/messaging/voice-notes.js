// Voice notes: recording from the microphone, the review drawer with its
// playback, and sending the note to the open conversation through the same
// write rule and slowmode gate as every other send.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { formatClock } from './composer-logic.js';
import {
  captureDestination, refuseIfReadOnly, isStaffFor, slowmodeBlocks, emitTo, afterSend, refuseIfLocked,
} from './composer-target.js';
import { NOT_SENT_VOICE_LOCKED } from './e2ee-logic.js';

let recordingStream = null;
// The microphone request under way ({ cancelled }): one at a time, so a second
// press while the first waits for its answer opens no second microphone.
let micRequest = null;

function stopRecordingStream() {
  if (recordingStream) {
    for (const t of recordingStream.getTracks()) t.stop();
    recordingStream = null;
  }
}

function stopRecordingTimer() {
  clearInterval(state.recordingInterval);
  state.recordingInterval = null;
}

function dropPreviewNote() {
  const audio = $id('preview-voice-audio');
  if (audio) {
    audio.pause();
    audio.removeAttribute('src');
  }
  if (state.pendingVoiceBlobUrl) URL.revokeObjectURL(state.pendingVoiceBlobUrl);
  state.pendingVoiceBlobUrl = null;
  state.pendingVoiceNote = null;
  const play = $id('preview-voice-play-btn');
  if (play) play.textContent = '▶';
  setShown($id('voice-preview-banner'), false);
}

export async function startVoiceRecording() {
  if (micRequest) return;
  dropPreviewNote();
  if (state.mediaRecorder && state.mediaRecorder.state === 'recording') return;
  const request = { cancelled: false };
  micRequest = request;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch {
    if (micRequest === request) micRequest = null;
    if (!request.cancelled) showToast('Microphone access denied for voice note.', 'error');
    return;
  }
  if (micRequest === request) micRequest = null;
  // Cancelled while the microphone was being asked for: it goes at once.
  if (request.cancelled) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  recordingStream = stream;
  let recorder;
  try {
    recorder = new MediaRecorder(stream);
  } catch {
    stopRecordingStream();
    showToast('Voice notes are not supported here.', 'error');
    return;
  }
  state.audioChunks = [];
  state.mediaRecorder = recorder;
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size > 0 && state.mediaRecorder === recorder) state.audioChunks.push(e.data);
  });
  recorder.start();
  state.recordingSeconds = 0;
  const timer = $id('recording-timer');
  if (timer) timer.textContent = formatClock(0);
  setShown($id('voice-recording-banner'), true, 'flex');
  stopRecordingTimer();
  state.recordingInterval = setInterval(() => {
    state.recordingSeconds += 1;
    if (timer) timer.textContent = formatClock(state.recordingSeconds);
  }, 1000);
}

export function cancelVoiceRecording() {
  if (micRequest) micRequest.cancelled = true;
  micRequest = null;
  const recorder = state.mediaRecorder;
  state.mediaRecorder = null;
  state.audioChunks = [];
  stopRecordingTimer();
  if (recorder && recorder.state !== 'inactive') {
    try {
      recorder.stop();
    } catch {
      /* already stopped */
    }
  }
  stopRecordingStream();
  setShown($id('voice-recording-banner'), false);
}

export function stopAndReviewVoice() {
  const recorder = state.mediaRecorder;
  if (!recorder || recorder.state !== 'recording') return;
  const duration = state.recordingSeconds;
  stopRecordingTimer();
  setShown($id('voice-recording-banner'), false);
  recorder.addEventListener('stop', () => {
    if (state.mediaRecorder !== recorder) return;
    state.mediaRecorder = null;
    const blob = new Blob(state.audioChunks, { type: 'audio/webm' });
    state.audioChunks = [];
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== 'string') return;
      state.pendingVoiceNote = { dataUrl: reader.result, duration };
      if (state.pendingVoiceBlobUrl) URL.revokeObjectURL(state.pendingVoiceBlobUrl);
      state.pendingVoiceBlobUrl = URL.createObjectURL(blob);
      const audio = $id('preview-voice-audio');
      if (audio) audio.src = state.pendingVoiceBlobUrl;
      const time = $id('preview-voice-time');
      if (time) time.textContent = formatClock(duration);
      setShown($id('voice-preview-banner'), true, 'flex');
    };
    reader.readAsDataURL(blob);
  }, { once: true });
  recorder.stop();
  stopRecordingStream();
}

// A voice note cannot be sealed: a conversation locked with a passphrase
// refuses it, and the note stays for review.
export async function sendVoiceNote() {
  const note = state.pendingVoiceNote;
  if (!note) return;
  const dest = captureDestination();
  if (!dest || refuseIfReadOnly(dest)) return;
  const staff = isStaffFor(dest);
  if (slowmodeBlocks(dest, staff)) return;
  if (await refuseIfLocked(dest, NOT_SENT_VOICE_LOCKED)) return;
  if (state.pendingVoiceNote !== note) return;
  emitTo(dest, { voiceNote: { dataUrl: note.dataUrl, duration: note.duration } });
  afterSend(dest, staff);
  dropPreviewNote();
}

function togglePreviewPlayback() {
  const audio = $id('preview-voice-audio');
  const btn = $id('preview-voice-play-btn');
  if (!audio || !audio.getAttribute('src')) return;
  if (audio.paused) {
    const p = audio.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
    if (btn) btn.textContent = '⏸';
  } else {
    audio.pause();
    if (btn) btn.textContent = '▶';
  }
}

function on(id, event, fn) {
  const el = $id(id);
  if (el) el.addEventListener(event, fn);
}

export function wireVoiceNotes() {
  on('record-voice-btn', 'click', () => startVoiceRecording());
  on('cancel-voice-btn', 'click', () => cancelVoiceRecording());
  on('stop-voice-btn', 'click', () => stopAndReviewVoice());
  on('discard-voice-btn', 'click', () => dropPreviewNote());
  on('confirm-send-voice-btn', 'click', () => sendVoiceNote());
  on('preview-voice-play-btn', 'click', () => togglePreviewPlayback());
  on('preview-voice-audio', 'ended', () => {
    const btn = $id('preview-voice-play-btn');
    if (btn) btn.textContent = '▶';
  });
}
