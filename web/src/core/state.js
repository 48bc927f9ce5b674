// Page-level state of the web client. One object holds every shared variable so
// that every module reads and writes the same values; records arrive from the
// chat server as JSON and are kept as received.
//
// Records (fields as the server sends them):
//   Account       id, username, avatarUrl, avatarDecoration, bannerUrl, bannerColor, bio,
//                 customStatus, color, globalBadges, googleEmail, currentVoice,
//                 isMuted, isDeafened, isVideoOn, isScreenSharing, isSpeaking, isOnline
//   ServerRecord  id, name, ownerId, icon, iconUrl, bannerUrl, inviteCode, isOfficial,
//                 isDiscoverable, discoveryCategory, discoveryDescription, discoveryTags,
//                 vanityUrl, categories[ServerCategory], roles[ServerRole],
//                 memberRoles{userId: [roleId]}, bans[ServerBan], events, webhooks[ServerWebhook],
//                 messages{channelId: [Message]}, threads{messageId: thread}
//   ServerCategory id, name, channels[ServerChannel]
//   ServerChannel id, name, type ('text'|'voice'|'stage'), topic, isPrivate, allowedRoles,
//                 rolePermissions{roleId: {canRead, canWrite}}, userLimit, slowmode
//   ServerRole    id, name, color, badge, permissions, position, isEveryone
//   Message       id, senderId, isBot, username, avatarUrl, color, avatarDecoration, globalBadges,
//                 roleBadge, roleName, senderLevel, senderXp, timestamp, text, isEdited, isPinned,
//                 pinnedAt, reactions, replyTo, attachment, p2pFile, voiceNote, poll, serverInvite,
//                 hasThread, threadName, threadRepliesCount, serverId, channelId,
//                 dmKey, convKey, isGroup, groupId, targetId
//   DmThread, GroupMeta, Friend: see the conversation modules.

function isMobileUserAgent(nav, win) {
  if (!nav) return false;
  const ua = String(nav.userAgent || '');
  if (/Android|iPhone|iPad|iPod|Mobile/i.test(ua)) return true;
  const touchEvents = !!win && 'ontouchstart' in win;
  return touchEvents || Number(nav.maxTouchPoints) > 0;
}

export function createInitialState(win = typeof window !== 'undefined' ? window : undefined) {
  return {
    // connection and session
    socket: null,
    currentUser: null,
    sessionToken: null,
    sessionTokenOrigin: null,

    // navigation
    serversMap: new Map(),
    currentServerId: null,
    currentView: 'server',
    activeTextChannel: null,
    activeDmPeerId: null,
    activeDmKey: null,
    activeDmIsGroup: false,
    currentDmHistoryList: [],
    currentDmPeerMeta: null,
    currentDmGroupMeta: null,
    currentDmGroupMembers: [],
    dmConversationsSearchText: '',
    currentGroupModalContext: null,
    tempGroupAvatarData: null,
    tempGroupBannerData: null,
    groupMetadataCache: new Map(),
    conversationMessagesMap: new Map(),
    permissionsList: [],
    collapsedCategories: new Set(),
    selectedRoleId: null,
    contextTargetUser: null,
    contextTargetCategory: null,
    // discovery: the last answer, and the category shown ('all' or a key)
    discoverableServersCache: [],
    currentDiscoveryCategory: 'all',

    // people
    accountsMap: new Map(),
    liveUserIds: new Set(),

    // composer and messages
    activeReplyTarget: null,
    activeReactionMessageId: null,
    draftAvatarUrl: null,
    draftBannerUrl: null,
    draftServerIconUrl: null,
    draftServerBannerUrl: null,
    draftBannerColor: '#5865F2',
    pendingAttachment: null,
    pendingP2PFile: null,
    activeP2PFiles: new Map(),
    activeDownloaderTransfers: new Map(),
    activeSenderTransfers: new Map(),
    mediaRecorder: null,
    audioChunks: [],
    recordingInterval: null,
    recordingSeconds: 0,
    pendingVoiceNote: null,
    pendingVoiceBlobUrl: null,
    currentSlowmodeSeconds: 0,
    slowmodeCooldownRemaining: 0,
    slowmodeCooldownInterval: null,
    isThreadDraftMode: false,
    currentThreadId: null,
    currentThreadChannelId: null,
    threadViewMode: 'docked',

    // friends and profiles
    friendsSet: new Set(),
    mutedUsersSet: new Set(),
    blockedUsersSet: new Set(),
    activeProfileUser: null,
    cachedDmThreads: [],
    cachedFriends: [],
    cachedIncomingFriends: [],
    cachedOutgoingFriends: [],
    currentFriendsTab: 'online',
    friendsSearchFilterText: '',

    // calls and screen sharing
    currentVoiceChannel: null,
    currentVoiceChannelType: null,
    currentStageState: null,
    isCallStageActive: false,
    isMuted: false,
    isDeafened: false,
    isVideoOn: false,
    isScreenSharing: false,
    localAudioStream: null,
    localVideoStream: null,
    localScreenStream: null,
    audioContext: null,
    analyser: null,
    isSpeaking: false,
    speakingTimeout: null,
    peerConnections: new Map(),
    remoteAudios: new Map(),
    remoteStreams: new Map(),
    remoteScreenStreams: new Map(),
    peerMediaStates: new Map(),
    pendingIceCandidates: new Map(),
    rtcConfig: null,
    sfuDevice: null,
    sfuSendTransport: null,
    sfuRecvTransport: null,
    sfuAudioProducer: null,
    sfuVideoProducer: null,
    sfuScreenProducer: null,
    sfuScreenAudioProducer: null,
    sfuConsumers: new Map(),
    sfuConsumerMap: new Map(),
    forceSfuRelay: false,
    sfuRecvRetryCount: 0,
    sfuRecvRetryTimer: null,
    incomingDmCallData: null,

    isMobileClient: isMobileUserAgent(win && win.navigator, win),
  };
}

// The one state of this page.
export const state = createInitialState();

// Puts every field back to its initial value (used by tests).
export function resetState() {
  Object.assign(state, createInitialState());
}
