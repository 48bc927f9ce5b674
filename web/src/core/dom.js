// Element handles: the elements of the page skeleton the script keeps, each
// under the lower-camel-case form of its id (a few carry names of their own).

export const HANDLE_IDS = Object.freeze([
  ['authModal', 'auth-modal'],
  ['tabLoginBtn', 'tab-login-btn'],
  ['tabRegisterBtn', 'tab-register-btn'],
  ['loginForm', 'login-form'],
  ['registerForm', 'register-form'],
  ['authErrorBanner', 'auth-error-banner'],
  ['authTitle', 'auth-title'],
  ['authSubtitle', 'auth-subtitle'],
  ['appContainer', 'app-container'],
  ['navDms', 'nav-dms'],
  ['serverRailList', 'server-rail-list'],
  ['btnAddServer', 'btn-add-server'],
  ['serverBannerContainer', 'server-banner-container'],
  ['serverBannerImg', 'server-banner-img'],
  ['serverHeaderBtn', 'server-header-btn'],
  ['sidebarTitle', 'sidebar-title'],
  ['serverChannelsView', 'server-channels-view'],
  ['categoriesContainer', 'categories-container'],
  ['dmsView', 'dms-view'],
  ['dmConversationsList', 'dm-conversations-list'],
  ['channelsSidebar', 'channels-sidebar'],
  ['mobileMenuToggle', 'mobile-menu-toggle'],
  ['mobileSidebarClose', 'mobile-sidebar-close'],
  ['callStageScreen', 'call-stage-screen'],
  ['stageChannelTitle', 'stage-channel-title'],
  ['callVideoGrid', 'call-video-grid'],
  ['toggleStageChatBtn', 'toggle-stage-chat-btn'],
  ['toggleFullscreenBtn', 'toggle-fullscreen-btn'],
  ['stageToggleMicBtn', 'stage-toggle-mic-btn'],
  ['stageToggleVideoBtn', 'stage-toggle-video-btn'],
  ['stageToggleScreenBtn', 'stage-toggle-screen-btn'],
  ['stageDisconnectBtn', 'stage-disconnect-btn'],
  ['chatArea', 'chat-area'],
  ['activeHeaderIcon', 'active-header-icon'],
  ['activeChannelNameEl', 'active-channel-name'],
  ['activeChannelTopicEl', 'active-channel-topic'],
  ['welcomeIconEl', 'welcome-icon'],
  ['welcomeTitleEl', 'welcome-title'],
  ['welcomeDescEl', 'welcome-desc'],
  ['messagesContainer', 'messages-container'],
  ['messagesList', 'messages-list'],
  ['chatForm', 'chat-form'],
  ['chatInput', 'chat-input'],
  ['fileInput', 'file-input'],
  ['attachmentPreviewBar', 'attachment-preview-bar'],
  ['previewFilename', 'preview-filename'],
  ['previewFilesize', 'preview-filesize'],
  ['previewP2PPill', 'preview-p2p-pill'],
  ['previewGenericIcon', 'attachment-preview-file-icon'],
  ['previewImg', 'attachment-preview-img'],
  ['previewCodeBox', 'attachment-preview-code-box'],
  ['previewCodeText', 'attachment-preview-code-text'],
  ['previewCodeBadge', 'attachment-preview-code-badge'],
  ['removeAttachmentBtn', 'remove-attachment-btn'],
  ['replyPreviewBar', 'reply-preview-bar'],
  ['replyPreviewAuthor', 'reply-preview-author'],
  ['replyPreviewText', 'reply-preview-text'],
  ['cancelReplyBtn', 'cancel-reply-btn'],
  ['toggleEmojiBtn', 'toggle-emoji-btn'],
  ['emojiPickerPopover', 'emoji-picker-popover'],
  ['closeEmojiPicker', 'close-emoji-picker'],
  ['emojiGridList', 'emoji-grid-list'],
  ['msgReactionPopover', 'msg-reaction-popover'],
  ['toggleThreadDraftBtn', 'toggle-thread-draft-btn'],
  ['threadDraftBanner', 'thread-draft-banner'],
  ['threadDraftNameInput', 'thread-draft-name-input'],
  ['cancelThreadDraftBtn', 'cancel-thread-draft-btn'],
  ['slowmodeCooldownBar', 'slowmode-cooldown-bar'],
  ['slowmodeCountdownTimer', 'slowmode-countdown-timer'],
  ['togglePinsBtn', 'toggle-pins-btn'],
  ['closePinsBtn', 'close-pins-btn'],
  ['pinnedMessagesPopover', 'pinned-messages-popover'],
  ['pinsCountBadge', 'pins-count-badge'],
  ['pinnedMessagesList', 'pinned-messages-list'],
  ['toggleThreadsBtn', 'toggle-threads-btn'],
  ['closeThreadsListBtn', 'close-threads-list-btn'],
  ['threadsListPopover', 'threads-list-popover'],
  ['channelThreadsList', 'channel-threads-list'],
  ['threadSidebarPanel', 'thread-sidebar-panel'],
  ['closeThreadPanelBtn', 'close-thread-panel-btn'],
  ['threadPanelName', 'thread-panel-name'],
  ['threadPanelSub', 'thread-panel-sub'],
  ['threadStarterBody', 'thread-starter-body'],
  ['threadMessagesList', 'thread-messages-list'],
  ['threadMessagesScrollArea', 'thread-messages-scroll-area'],
  ['threadChatForm', 'thread-chat-form'],
  ['threadChatInput', 'thread-chat-input'],
  ['toggleMembersBtn', 'toggle-members-btn'],
  ['recordVoiceBtn', 'record-voice-btn'],
  ['voiceRecordingBanner', 'voice-recording-banner'],
  ['recordingTimer', 'recording-timer'],
  ['cancelVoiceBtn', 'cancel-voice-btn'],
  ['stopVoiceBtn', 'stop-voice-btn'],
  ['voicePreviewBanner', 'voice-preview-banner'],
  ['previewVoicePlayBtn', 'preview-voice-play-btn'],
  ['previewVoiceTime', 'preview-voice-time'],
  ['previewVoiceAudio', 'preview-voice-audio'],
  ['discardVoiceBtn', 'discard-voice-btn'],
  ['confirmSendVoiceBtn', 'confirm-send-voice-btn'],
  ['voiceConnectedBar', 'voice-connected-bar'],
  ['voiceBarClickExpand', 'voice-bar-click-expand'],
  ['currentVoiceChannelLabel', 'current-voice-channel-label'],
  ['toggleVideoBtn', 'toggle-video-btn'],
  ['toggleScreenBtn', 'toggle-screen-btn'],
  ['disconnectVoiceBtn', 'disconnect-voice-btn'],
  ['userProfileBtn', 'user-profile-btn'],
  ['selfAvatar', 'self-avatar'],
  ['selfUsername', 'self-username'],
  ['selfGlobalBadge', 'self-global-badge'],
  ['selfStatusLabel', 'self-status-label'],
  ['toggleMicBtn', 'toggle-mic-btn'],
  ['toggleDeafenBtn', 'toggle-deafen-btn'],
  ['micIcon', 'mic-icon'],
  ['micMutedIcon', 'mic-muted-icon'],
  ['headphoneIcon', 'headphone-icon'],
  ['headphoneDeafenedIcon', 'headphone-deafened-icon'],
  ['membersList', 'members-list'],
  ['remoteAudioContainer', 'remote-audio-container'],
  ['serverDropdownMenu', 'server-dropdown-menu'],
  ['menuServerSettings', 'menu-server-settings'],
  ['menuCreateCategory', 'menu-create-category'],
  ['menuCreateChannel', 'menu-create-channel'],
  ['categoryContextMenu', 'category-context-menu'],
  ['catCtxRename', 'cat-ctx-rename'],
  ['catCtxDelete', 'cat-ctx-delete'],
  ['userContextMenu', 'user-context-menu'],
  ['ctxSendDm', 'ctx-send-dm'],
  ['ctxGlobalDivider', 'ctx-global-divider'],
  ['ctxGlobalLabel', 'ctx-global-label'],
  ['ctxToggleDev', 'ctx-toggle-dev'],
  ['ctxRolesList', 'ctx-roles-list'],
  ['ctxKick', 'ctx-kick'],
  ['ctxBan', 'ctx-ban'],
]);

// The handles, filled once at load by lookupHandles().
export const els = {};

export function lookupHandles(doc = document) {
  for (const [name, id] of HANDLE_IDS) els[name] = doc.getElementById(id);
  return els;
}

// Shorthand for an element by id (null when missing).
export const $id = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);

// Shows or hides an element by its inline display.
export function setShown(el, shown, display = '') {
  if (!el) return;
  el.style.display = shown ? display : 'none';
}

// Takes down the splash the page shows while its scripts load; called when
// the client puts up its first screen.
export function endBootSplash(doc = document) {
  const splash = doc.getElementById('boot-splash');
  if (splash) splash.remove();
}

// Whether an element hidden by default has been shown through its inline display.
export function isShownInline(el) {
  return !!el && el.style.display !== 'none' && el.style.display !== '';
}

// A header popover shown or hidden, its button marked active while it is open.
export function setPopoverOpen(popoverId, buttonId, open) {
  setShown($id(popoverId), open, 'flex');
  const btn = $id(buttonId);
  if (btn) btn.classList.toggle('active', !!open);
}

// A function that runs `fn` once in the next animation frame however often
// it is called before then.
export function onNextFrame(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      fn();
    });
  };
}

// Long lists are drawn in steps: the first rows at once, the rest a step at a
// time as the end of what is drawn nears the view of `root` (the list's
// scroll box). drawRange(start, end, before) draws items start..end-1 in
// front of `before` (at the end when null). A new drawing of the same
// container stops the one before it.
const progressiveDrawings = new WeakMap();

export function drawProgressively(container, total, drawRange, { first = 60, step = 120, root = null } = {}) {
  const previous = progressiveDrawings.get(container);
  if (previous) {
    previous.disconnect();
    progressiveDrawings.delete(container);
  }
  let done = Math.min(total, first);
  drawRange(0, done, null);
  if (done >= total) return;
  if (typeof IntersectionObserver !== 'function') {
    drawRange(done, total, null);
    return;
  }
  const sentinel = document.createElement('div');
  sentinel.className = 'list-more-sentinel';
  container.appendChild(sentinel);
  const observer = new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting) || !sentinel.isConnected) return;
    const end = Math.min(total, done + step);
    drawRange(done, end, sentinel);
    done = end;
    if (done >= total) {
      observer.disconnect();
      sentinel.remove();
      progressiveDrawings.delete(container);
      return;
    }
    // Observed afresh: a sentinel still in view reports again.
    observer.unobserve(sentinel);
    observer.observe(sentinel);
  }, { root, rootMargin: '800px 0px' });
  observer.observe(sentinel);
  progressiveDrawings.set(container, observer);
}
