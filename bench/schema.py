"""The benchmark's schema: a messaging API of the size and shape real ones have.

Written in a compact text form, one entry a line (`name field:type ... = Type`),
and turned into the JSON form that `Velto.tl` compiles. It is built to carry
every feature that costs something when decoding and encoding: objects with
`flags` and `flags2` words and many conditional fields of every kind (`true`,
conditional `Bool`, numbers, text, bytes, vectors and objects), 64-bit ids,
nested objects, vectors of objects and of numbers, and one large `bytes` field
(the file chunk of `blobs.part`).

An entry's id is the CRC-32 of its own line, so ids are stable and never
written by hand; `entries()` checks that no two collide.
"""

import json
import zlib

CONSTRUCTORS = """
boolFalse = Bool
boolTrue = Bool
peerProfile profile_id:long = Peer
peerGroup group_id:long = Peer
peerBroadcast broadcast_id:long = Peer
inputPeerEmpty = InputPeer
inputPeerSelf = InputPeer
inputPeerProfile profile_id:long access_hash:long = InputPeer
inputPeerGroup group_id:long = InputPeer
inputPeerBroadcast broadcast_id:long access_hash:long = InputPeer
presenceUnknown = Presence
presenceOnline expires:int = Presence
presenceAway last_seen:int = Presence
presenceRecently flags:# hidden_by_me:flags.0?true = Presence
presenceThisWeek flags:# hidden_by_me:flags.0?true = Presence
avatarEmpty = Avatar
avatar flags:# animated:flags.0?true own:flags.2?true photo_id:long preview:flags.1?bytes dc:int = Avatar
groupAvatarEmpty = GroupAvatar
groupAvatar flags:# animated:flags.0?true photo_id:long preview:flags.1?bytes dc:int = GroupAvatar
limitation platform:string reason:string text:string = Limitation
handle flags:# editable:flags.0?true active:flags.1?true handle:string = Handle
badgeNone = Badge
badge flags:# emoji_id:long until:flags.0?int = Badge
palette flags:# color:flags.0?int backdrop_emoji_id:flags.1?long = Palette
profileEmpty id:long = Profile
profile flags:# me:flags.10?true contact:flags.11?true mutual:flags.12?true deleted:flags.13?true bot:flags.14?true bot_history:flags.15?true bot_no_groups:flags.16?true verified:flags.17?true limited:flags.18?true partial:flags.20?true bot_geo:flags.21?true staff:flags.23?true scam:flags.24?true fake:flags.26?true premium:flags.28?true flags2:# bot_editable:flags2.1?true close_friend:flags2.2?true stories_hidden:flags2.3?true paid_contact:flags2.10?true id:long access_hash:flags.0?long first_name:flags.1?string last_name:flags.2?string handle:flags.3?string phone:flags.4?string avatar:flags.5?Avatar presence:flags.6?Presence bot_version:flags.14?int limitations:flags.18?Vector<Limitation> bot_placeholder:flags.19?string lang:flags.22?string badge:flags.30?Badge handles:flags2.0?Vector<Handle> stories_max:flags2.5?int palette:flags2.8?Palette profile_palette:flags2.9?Palette bot_users:flags2.12?int = Profile
adminRights flags:# change_info:flags.0?true post:flags.1?true edit:flags.2?true delete:flags.3?true ban:flags.4?true invite:flags.5?true pin:flags.7?true add_admins:flags.9?true anonymous:flags.10?true calls:flags.11?true other:flags.12?true topics:flags.13?true = AdminRights
bannedRights flags:# view:flags.0?true send:flags.1?true media:flags.2?true stickers:flags.3?true gifs:flags.4?true games:flags.5?true inline:flags.6?true embed:flags.7?true polls:flags.8?true change_info:flags.10?true invite:flags.15?true pin:flags.17?true topics:flags.18?true until:int = BannedRights
groupEmpty id:long = Group
group flags:# creator:flags.0?true left:flags.2?true deactivated:flags.5?true call_active:flags.23?true call_empty:flags.24?true protected:flags.25?true id:long title:string avatar:GroupAvatar members:int date:int version:int migrated_to:flags.6?InputPeer admin_rights:flags.14?AdminRights default_rights:flags.18?BannedRights = Group
groupForbidden id:long title:string = Group
broadcast flags:# creator:flags.0?true left:flags.2?true verified:flags.7?true supergroup:flags.8?true limited:flags.9?true signatures:flags.11?true partial:flags.12?true scam:flags.19?true has_link:flags.20?true has_geo:flags.21?true slowmode:flags.22?true call_active:flags.23?true call_empty:flags.24?true fake:flags.25?true gigagroup:flags.26?true protected:flags.27?true join_to_send:flags.28?true join_request:flags.29?true forum:flags.30?true flags2:# stories_hidden:flags2.1?true stories_unavailable:flags2.3?true id:long access_hash:flags.13?long title:string handle:flags.6?string avatar:GroupAvatar date:int limitations:flags.9?Vector<Limitation> admin_rights:flags.14?AdminRights banned_rights:flags.15?BannedRights default_rights:flags.18?BannedRights members:flags.17?int handles:flags2.0?Vector<Handle> stories_max:flags2.4?int palette:flags2.7?Palette level:flags2.10?int = Group
broadcastForbidden flags:# broadcast:flags.5?true megagroup:flags.8?true id:long access_hash:long title:string until:flags.16?int = Group
spanUnknown offset:int length:int = Span
spanMention offset:int length:int = Span
spanHashtag offset:int length:int = Span
spanCommand offset:int length:int = Span
spanUrl offset:int length:int = Span
spanEmail offset:int length:int = Span
spanBold offset:int length:int = Span
spanItalic offset:int length:int = Span
spanCode offset:int length:int = Span
spanPre offset:int length:int language:string = Span
spanLink offset:int length:int url:string = Span
spanMentionName offset:int length:int profile_id:long = Span
spanPhone offset:int length:int = Span
spanCashtag offset:int length:int = Span
spanUnderline offset:int length:int = Span
spanStrike offset:int length:int = Span
spanSpoiler offset:int length:int = Span
spanEmoji offset:int length:int emoji_id:long = Span
spanQuote flags:# collapsed:flags.0?true offset:int length:int = Span
sizeEmpty kind:string = Size
size kind:string w:int h:int bytes:int = Size
sizeCached kind:string w:int h:int data:bytes = Size
sizeStripped kind:string data:bytes = Size
sizeProgressive kind:string w:int h:int steps:Vector<int> = Size
sizeOutline kind:string data:bytes = Size
clipSize flags:# kind:string w:int h:int bytes:int start:flags.0?double = ClipSize
photoEmpty id:long = Photo
photo flags:# has_stickers:flags.0?true id:long access_hash:long file_ref:bytes date:int sizes:Vector<Size> clips:flags.1?Vector<ClipSize> dc:int = Photo
attrImage w:int h:int = Attribute
attrAnimated = Attribute
attrSticker flags:# mask:flags.1?true alt:string = Attribute
attrVideo flags:# round:flags.0?true streaming:flags.1?true silent:flags.3?true duration:double w:int h:int preload:flags.2?int = Attribute
attrAudio flags:# voice:flags.10?true duration:int title:flags.0?string performer:flags.1?string waveform:flags.2?bytes = Attribute
attrFileName name:string = Attribute
attrHasStickers = Attribute
fileEmpty id:long = File
file flags:# id:long access_hash:long file_ref:bytes date:int mime:string size:long thumbs:flags.0?Vector<Size> clips:flags.1?Vector<ClipSize> dc:int attributes:Vector<Attribute> = File
geoEmpty = Geo
geo flags:# lon:double lat:double access_hash:long accuracy:flags.0?int = Geo
pollAnswer text:string option:bytes = PollAnswer
poll id:long flags:# closed:flags.0?true public_voters:flags.1?true multiple:flags.2?true quiz:flags.3?true question:string answers:Vector<PollAnswer> period:flags.4?int close_date:flags.5?int = Poll
pollTally flags:# chosen:flags.0?true correct:flags.1?true option:bytes voters:int = PollTally
pollResults flags:# min:flags.0?true results:flags.1?Vector<PollTally> voters:flags.2?int recent:flags.3?Vector<Peer> solution:flags.4?string solution_spans:flags.4?Vector<Span> = PollResults
pagePreviewEmpty flags:# id:long url:flags.0?string = PagePreview
pagePreview flags:# large_media:flags.13?true id:long url:string display_url:string hash:int kind:flags.0?string site:flags.1?string title:flags.2?string description:flags.3?string photo:flags.4?Photo embed_url:flags.5?string width:flags.6?int height:flags.6?int duration:flags.7?int author:flags.8?string file:flags.9?File = PagePreview
mediaEmpty = Media
mediaPhoto flags:# spoiler:flags.3?true photo:flags.0?Photo ttl:flags.2?int = Media
mediaGeo geo:Geo = Media
mediaContact phone:string first_name:string last_name:string card:string profile_id:long = Media
mediaUnsupported = Media
mediaFile flags:# nopremium:flags.3?true spoiler:flags.4?true video:flags.6?true round:flags.7?true voice:flags.8?true file:flags.0?File alt_files:flags.5?Vector<File> ttl:flags.2?int = Media
mediaPreview flags:# force_large:flags.0?true force_small:flags.1?true manual:flags.3?true safe:flags.4?true preview:PagePreview = Media
mediaVenue geo:Geo title:string address:string provider:string venue_id:string venue_kind:string = Media
mediaPoll poll:Poll results:PollResults = Media
mediaDice value:int emoticon:string = Media
fwdHeader flags:# imported:flags.7?true saved_out:flags.11?true from:flags.0?Peer from_name:flags.5?string date:int post:flags.2?int author:flags.3?string saved_from:flags.4?Peer saved_msg:flags.4?int psa:flags.6?string = FwdHeader
replyHeader flags:# scheduled:flags.2?true topic:flags.3?true quote:flags.9?true reply_to:flags.4?int reply_peer:flags.0?Peer reply_from:flags.5?FwdHeader reply_media:flags.8?Media top_id:flags.1?int quote_text:flags.6?string quote_spans:flags.7?Vector<Span> quote_offset:flags.10?int = ReplyHeader
replyStory peer:Peer story_id:int = ReplyHeader
threadReplies flags:# comments:flags.0?true replies:int replies_pts:int recent:flags.1?Vector<Peer> broadcast_id:flags.0?long max_id:flags.2?int read_max_id:flags.3?int = ThreadReplies
reactionEmpty = Reaction
reactionEmoji emoticon:string = Reaction
reactionCustom emoji_id:long = Reaction
reactionCount flags:# order:flags.0?int reaction:Reaction count:int = ReactionCount
peerReaction flags:# big:flags.0?true unread:flags.1?true mine:flags.2?true peer:Peer date:int reaction:Reaction = PeerReaction
reactions flags:# min:flags.0?true can_see:flags.2?true reactions_as_tags:flags.3?true results:Vector<ReactionCount> recent:flags.1?Vector<PeerReaction> = Reactions
buttonText text:string = Button
buttonUrl text:string url:string = Button
buttonCallback flags:# confirm:flags.0?true text:string data:bytes = Button
buttonRow buttons:Vector<Button> = ButtonRow
markupHide flags:# selective:flags.2?true = Markup
markupKeyboard flags:# resize:flags.0?true single_use:flags.1?true selective:flags.2?true persistent:flags.4?true rows:Vector<ButtonRow> placeholder:flags.3?string = Markup
markupInline rows:Vector<ButtonRow> = Markup
postEmpty flags:# id:int peer:flags.0?Peer = Post
post flags:# out:flags.1?true mentioned:flags.4?true media_unread:flags.5?true silent:flags.13?true broadcast_post:flags.14?true from_scheduled:flags.18?true legacy:flags.19?true edit_hidden:flags.21?true pinned:flags.24?true noforwards:flags.26?true invert_media:flags.27?true flags2:# offline:flags2.1?true id:int from:flags.8?Peer boosts:flags.29?int peer:Peer saved_peer:flags.28?Peer fwd:flags.2?FwdHeader via_bot:flags.11?long reply_to:flags.3?ReplyHeader date:int text:string media:flags.9?Media markup:flags.6?Markup spans:flags.7?Vector<Span> views:flags.10?int forwards:flags.10?int replies:flags.23?ThreadReplies edit_date:flags.15?int author:flags.16?string album:flags.17?long reactions:flags.20?Reactions limitations:flags.22?Vector<Limitation> ttl:flags.25?int shortcut:flags.30?int effect:flags2.2?long = Post
postService flags:# out:flags.1?true mentioned:flags.4?true media_unread:flags.5?true silent:flags.13?true broadcast_post:flags.14?true legacy:flags.19?true id:int from:flags.8?Peer peer:Peer reply_to:flags.3?ReplyHeader date:int action:Action ttl:flags.25?int = Post
actionEmpty = Action
actionGroupCreate title:string profiles:Vector<long> = Action
actionGroupEditTitle title:string = Action
actionGroupEditPhoto photo:Photo = Action
actionGroupDeletePhoto = Action
actionGroupAddProfiles profiles:Vector<long> = Action
actionGroupDeleteProfile profile_id:long = Action
actionGroupJoinedByLink inviter_id:long = Action
actionBroadcastCreate title:string = Action
actionPinPost = Action
actionHistoryClear = Action
actionCall flags:# video:flags.2?true call_id:long reason:flags.0?CallEnd duration:flags.1?int = Action
actionScreenshot = Action
actionCustom text:string = Action
callEndMissed = CallEnd
callEndDisconnect = CallEnd
callEndHangup = CallEnd
callEndBusy = CallEnd
soundDefault = Sound
soundNone = Sound
soundLocal title:string data:string = Sound
soundTone id:long = Sound
notifySettings flags:# show_previews:flags.0?Bool silent:flags.1?Bool mute_until:flags.2?int ios_sound:flags.3?Sound android_sound:flags.4?Sound other_sound:flags.5?Sound stories_muted:flags.6?Bool stories_hide_sender:flags.7?Bool = NotifySettings
draftEmpty flags:# date:flags.0?int = Draft
draft flags:# no_preview:flags.1?true invert_media:flags.6?true reply_to:flags.4?int text:string spans:flags.3?Vector<Span> media:flags.5?Media date:int effect:flags.7?long = Draft
thread flags:# pinned:flags.2?true unread_mark:flags.3?true hidden_translation:flags.6?true peer:Peer top_post:int read_inbox_max_id:int read_outbox_max_id:int unread_count:int unread_mentions:int unread_reactions:int notify:NotifySettings pts:flags.0?int draft:flags.1?Draft folder_id:flags.4?int ttl:flags.5?int = Thread
threadFolder flags:# pinned:flags.2?true folder:Folder peer:Peer top_post:int unmuted_peers:int unread_muted_peers:int unread_unmuted_peers:int unread_muted_posts:int unread_unmuted_posts:int = Thread
folder flags:# autofill_new_broadcasts:flags.0?true autofill_public:flags.1?true autofill_non_contacts:flags.2?true id:int title:string photo:flags.3?GroupAvatar = Folder
typingStart = TypingAction
typingCancel = TypingAction
typingRecordVideo = TypingAction
typingUploadVideo progress:int = TypingAction
typingRecordAudio = TypingAction
typingUploadAudio progress:int = TypingAction
typingUploadPhoto progress:int = TypingAction
typingUploadFile progress:int = TypingAction
typingChooseSticker = TypingAction
eventNewPost post:Post pts:int pts_count:int = Event
eventPostId id:int random_id:long = Event
eventDeletePosts ids:Vector<int> pts:int pts_count:int = Event
eventProfileTyping profile_id:long action:TypingAction = Event
eventGroupTyping group_id:long from:Peer action:TypingAction = Event
eventProfilePresence profile_id:long presence:Presence = Event
eventProfileName profile_id:long first_name:string last_name:string handles:Vector<Handle> = Event
eventReadInbox flags:# folder_id:flags.0?int peer:Peer max_id:int still_unread:int pts:int pts_count:int = Event
eventReadOutbox peer:Peer max_id:int pts:int pts_count:int = Event
eventPreview preview:PagePreview pts:int pts_count:int = Event
eventBroadcastTooLong flags:# broadcast_id:long pts:flags.0?int = Event
eventBroadcast broadcast_id:long = Event
eventNewBroadcastPost post:Post pts:int pts_count:int = Event
eventDeleteBroadcastPosts broadcast_id:long ids:Vector<int> pts:int pts_count:int = Event
eventEditPost post:Post pts:int pts_count:int = Event
eventPostViews broadcast_id:long id:int views:int = Event
eventNotifySettings peer:Peer settings:NotifySettings = Event
eventPinnedPosts flags:# pinned:flags.0?true peer:Peer ids:Vector<int> pts:int pts_count:int = Event
eventPostReactions flags:# peer:Peer msg_id:int top_msg_id:flags.0?int reactions:Reactions = Event
eventDraft flags:# peer:Peer top_msg_id:flags.0?int draft:Draft = Event
eventProfilePhone profile_id:long phone:string = Event
eventReadContents flags:# ids:Vector<int> pts:int pts_count:int date:flags.0?int = Event
eventGroupMember flags:# group_id:long date:int actor_id:long profile_id:long version:int prev:flags.0?Member new:flags.1?Member = Event
memberPlain profile_id:long date:int = Member
memberAdmin flags:# can_edit:flags.0?true self:flags.1?true profile_id:long inviter_id:flags.1?long promoted_by:long date:int rights:AdminRights rank:flags.2?string = Member
memberBanned flags:# left:flags.0?true peer:Peer kicked_by:long date:int rights:BannedRights = Member
eventsTooLong = Events
eventShortPost flags:# out:flags.1?true mentioned:flags.4?true media_unread:flags.5?true silent:flags.13?true id:int profile_id:long text:string pts:int pts_count:int date:int fwd:flags.2?FwdHeader via_bot:flags.11?long reply_to:flags.3?ReplyHeader spans:flags.7?Vector<Span> ttl:flags.25?int = Events
eventShort event:Event date:int = Events
eventsCombined events:Vector<Event> profiles:Vector<Profile> groups:Vector<Group> date:int seq_start:int seq:int = Events
events events:Vector<Event> profiles:Vector<Profile> groups:Vector<Group> date:int seq:int = Events
posts.page posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
posts.slice flags:# inexact:flags.1?true count:int next_rate:flags.0?int offset_id_offset:flags.2?int posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
posts.broadcastPage flags:# inexact:flags.1?true pts:int count:int offset_id_offset:flags.2?int posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
posts.unchanged count:int = posts.Page
threads.list threads:Vector<Thread> posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = threads.List
threads.slice count:int threads:Vector<Thread> posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = threads.List
threads.unchanged count:int = threads.List
blobs.typeUnknown = blobs.Type
blobs.typePartial = blobs.Type
blobs.typeJpeg = blobs.Type
blobs.typeGif = blobs.Type
blobs.typePng = blobs.Type
blobs.typePdf = blobs.Type
blobs.typeMp3 = blobs.Type
blobs.typeMov = blobs.Type
blobs.typeMp4 = blobs.Type
blobs.typeWebp = blobs.Type
blobs.part kind:blobs.Type mtime:int bytes:bytes = blobs.Part
blobs.partRedirect dc:int file_token:bytes encryption_key:bytes encryption_iv:bytes hashes:Vector<PartHash> = blobs.Part
partHash offset:long limit:int hash:bytes = PartHash
inputFileLocation volume_id:long local_id:int secret:long file_ref:bytes = InputFileLocation
inputFileRef id:long access_hash:long file_ref:bytes thumb_size:string = InputFileLocation
inputPhotoRef id:long access_hash:long file_ref:bytes thumb_size:string = InputFileLocation
"""

METHODS = """
posts.getHistory peer:InputPeer offset_id:int offset_date:int add_offset:int limit:int max_id:int min_id:int hash:long = posts.Page
posts.search flags:# peer:InputPeer q:string from:flags.0?InputPeer top_msg_id:flags.1?int min_date:int max_date:int offset_id:int add_offset:int limit:int max_id:int min_id:int hash:long = posts.Page
posts.send flags:# no_preview:flags.1?true silent:flags.5?true background:flags.6?true clear_draft:flags.7?true noforwards:flags.14?true peer:InputPeer reply_to:flags.0?int text:string random_id:long markup:flags.2?Markup spans:flags.3?Vector<Span> schedule_date:flags.10?int send_as:flags.13?InputPeer = Events
posts.read peer:InputPeer max_id:int = Events
posts.delete flags:# revoke:flags.0?true ids:Vector<int> = Events
posts.getReactions peer:InputPeer ids:Vector<int> = Events
posts.react flags:# big:flags.1?true add_to_recent:flags.2?true peer:InputPeer msg_id:int reaction:flags.0?Vector<Reaction> = Events
threads.get flags:# exclude_pinned:flags.0?true folder_id:flags.1?int offset_date:int offset_id:int offset_peer:InputPeer limit:int hash:long = threads.List
blobs.get flags:# precise:flags.0?true cdn_ok:flags.1?true location:InputFileLocation offset:long limit:int = blobs.Part
blobs.save file_id:long part:int bytes:bytes = Bool
events.getState = Events
"""

def _parse(text, key):
    for line in text.strip().splitlines():
        line = line.strip()
        head, _, result = line.partition(" = ")
        name, *fields = head.split()
        params = []
        for field in fields:
            field_name, _, field_type = field.partition(":")
            params.append({"name": field_name, "type": field_type})
        yield {"id": zlib.crc32(line.encode()), key: name, "type": result, "params": params}


def entries():
    """The constructors and methods, each an entry of the JSON form."""
    constructors = list(_parse(CONSTRUCTORS, "predicate"))
    methods = list(_parse(METHODS, "method"))
    ids = [e["id"] for e in constructors + methods]
    assert len(set(ids)) == len(ids), "two entries share an id"
    names = [e.get("predicate") or e.get("method") for e in constructors + methods]
    assert len(set(names)) == len(names), "two entries share a name"
    return constructors, methods


def document():
    constructors, methods = entries()
    return {"constructors": constructors, "methods": methods}


def json_text():
    """The schema as a user would ship it: JSON text, compiled with `TLParser(text)`."""
    return json.dumps(document())
