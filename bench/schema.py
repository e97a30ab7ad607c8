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
targetNone = Target
targetMe = Target
targetProfile profile_id:long access_key:long = Target
targetGroup group_id:long = Target
targetBroadcast broadcast_id:long access_key:long = Target
presenceUnknown = Presence
presenceOnline expires:int = Presence
presenceAway last_seen:int = Presence
presenceRecently flags:# masked_by_me:flags.0?true = Presence
presenceThisWeek flags:# masked_by_me:flags.0?true = Presence
avatarEmpty = Avatar
avatar flags:# animated:flags.0?true own:flags.1?true photo_id:long preview:flags.2?bytes zone:int = Avatar
groupAvatarEmpty = GroupAvatar
groupAvatar flags:# animated:flags.0?true photo_id:long preview:flags.1?bytes zone:int = GroupAvatar
limitation platform:string reason:string text:string = Limitation
handle flags:# editable:flags.0?true active:flags.1?true handle:string = Handle
badgeNone = Badge
badge flags:# emoji_id:long until:flags.0?int = Badge
palette flags:# color:flags.0?int backdrop_emoji_id:flags.1?long = Palette
profileEmpty id:long = Profile
profile flags:# me:flags.0?true contact:flags.1?true mutual:flags.2?true deleted:flags.3?true bot:flags.4?true bot_reads_all:flags.5?true bot_solo:flags.6?true verified:flags.7?true limited:flags.8?true partial:flags.9?true bot_location:flags.10?true staff:flags.11?true flagged_spam:flags.12?true flagged_fake:flags.13?true plus:flags.14?true flags2:# bot_editable:flags2.0?true close_friend:flags2.1?true tales_hidden:flags2.2?true paid_contact_only:flags2.3?true id:long access_key:flags.15?long first_name:flags.16?string last_name:flags.17?string handle:flags.18?string phone:flags.19?string avatar:flags.20?Avatar presence:flags.21?Presence bot_version:flags.4?int limitations:flags.8?Vector<Limitation> bot_hint:flags.22?string lang:flags.23?string badge:flags.24?Badge handles:flags2.4?Vector<Handle> tales_max:flags2.5?int palette:flags2.6?Palette profile_palette:flags2.7?Palette bot_users:flags2.8?int = Profile
adminRights flags:# change_info:flags.0?true post:flags.1?true edit:flags.2?true delete:flags.3?true ban:flags.4?true invite:flags.5?true pin:flags.6?true add_admins:flags.7?true anonymous:flags.8?true calls:flags.9?true other:flags.10?true topics:flags.11?true = AdminRights
bannedRights flags:# view:flags.0?true send:flags.1?true media:flags.2?true stickers:flags.3?true loops:flags.4?true games:flags.5?true inline:flags.6?true embed:flags.7?true polls:flags.8?true change_info:flags.9?true invite:flags.10?true pin:flags.11?true topics:flags.12?true until:int = BannedRights
groupEmpty id:long = Group
group flags:# creator:flags.0?true left:flags.1?true deactivated:flags.2?true call_live:flags.3?true call_idle:flags.4?true protected:flags.5?true id:long title:string avatar:GroupAvatar members:int date:int version:int migrated_to:flags.6?Target admin_rights:flags.7?AdminRights default_rights:flags.8?BannedRights = Group
groupForbidden id:long title:string = Group
broadcast flags:# creator:flags.0?true left:flags.1?true verified:flags.2?true wide_room:flags.3?true limited:flags.4?true signatures:flags.5?true partial:flags.6?true flagged_spam:flags.7?true has_link:flags.8?true has_place:flags.9?true paced:flags.10?true call_live:flags.11?true call_idle:flags.12?true flagged_fake:flags.13?true huge_room:flags.14?true protected:flags.15?true join_first:flags.16?true join_by_request:flags.17?true forum:flags.18?true flags2:# tales_hidden:flags2.0?true tales_unavailable:flags2.1?true id:long access_key:flags.19?long title:string handle:flags.20?string avatar:GroupAvatar date:int limitations:flags.4?Vector<Limitation> admin_rights:flags.21?AdminRights banned_rights:flags.22?BannedRights default_rights:flags.23?BannedRights members:flags.24?int handles:flags2.2?Vector<Handle> tales_max:flags2.3?int palette:flags2.4?Palette level:flags2.5?int = Group
broadcastForbidden flags:# broadcast:flags.0?true large_room:flags.1?true id:long access_key:long title:string until:flags.2?int = Group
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
spanMentionProfile offset:int length:int profile_id:long = Span
spanPhone offset:int length:int = Span
spanTicker offset:int length:int = Span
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
photo flags:# has_stickers:flags.0?true id:long access_key:long file_key:bytes date:int sizes:Vector<Size> clips:flags.1?Vector<ClipSize> zone:int = Photo
attrImage w:int h:int = Attribute
attrAnimated = Attribute
attrSticker flags:# mask:flags.0?true alt:string = Attribute
attrVideo flags:# round:flags.0?true streaming:flags.1?true silent:flags.2?true duration:double w:int h:int preload:flags.3?int = Attribute
attrAudio flags:# voice:flags.0?true duration:int title:flags.1?string performer:flags.2?string waveform:flags.3?bytes = Attribute
attrFileName name:string = Attribute
attrHasStickers = Attribute
fileEmpty id:long = File
file flags:# id:long access_key:long file_key:bytes date:int mime:string size:long thumbs:flags.0?Vector<Size> clips:flags.1?Vector<ClipSize> zone:int attributes:Vector<Attribute> = File
geoEmpty = Geo
geo flags:# lon:double lat:double access_key:long accuracy:flags.0?int = Geo
pollAnswer text:string option:bytes = PollAnswer
poll id:long flags:# closed:flags.0?true public_voters:flags.1?true multiple:flags.2?true quiz:flags.3?true question:string answers:Vector<PollAnswer> period:flags.4?int close_date:flags.5?int = Poll
pollTally flags:# chosen:flags.0?true correct:flags.1?true option:bytes voters:int = PollTally
pollResults flags:# min:flags.0?true results:flags.1?Vector<PollTally> voters:flags.2?int recent:flags.3?Vector<Peer> solution:flags.4?string solution_spans:flags.4?Vector<Span> = PollResults
pagePreviewEmpty flags:# id:long url:flags.0?string = PagePreview
pagePreview flags:# large_media:flags.0?true id:long url:string display_url:string hash:int kind:flags.1?string site:flags.2?string title:flags.3?string description:flags.4?string photo:flags.5?Photo embed_url:flags.6?string width:flags.7?int height:flags.7?int duration:flags.8?int author:flags.9?string file:flags.10?File = PagePreview
mediaEmpty = Media
mediaPhoto flags:# spoiler:flags.0?true photo:flags.1?Photo ttl:flags.2?int = Media
mediaGeo geo:Geo = Media
mediaContact phone:string first_name:string last_name:string card:string profile_id:long = Media
mediaUnsupported = Media
mediaFile flags:# no_plus:flags.0?true spoiler:flags.1?true video:flags.2?true round:flags.3?true voice:flags.4?true file:flags.5?File alt_files:flags.6?Vector<File> ttl:flags.7?int = Media
mediaPreview flags:# prefer_large:flags.0?true prefer_small:flags.1?true manual:flags.2?true vetted:flags.3?true preview:PagePreview = Media
mediaVenue geo:Geo title:string address:string provider:string venue_id:string venue_kind:string = Media
mediaPoll poll:Poll results:PollResults = Media
mediaDice value:int emoticon:string = Media
fwdHeader flags:# imported:flags.0?true saved_out:flags.1?true from:flags.2?Peer from_name:flags.3?string date:int post:flags.4?int author:flags.5?string saved_from:flags.6?Peer saved_msg:flags.6?int notice:flags.7?string = FwdHeader
replyHeader flags:# scheduled:flags.0?true topic:flags.1?true quote:flags.2?true reply_to:flags.3?int reply_peer:flags.4?Peer reply_from:flags.5?FwdHeader reply_media:flags.6?Media top_id:flags.7?int quote_text:flags.8?string quote_spans:flags.9?Vector<Span> quote_offset:flags.10?int = ReplyHeader
replyTale peer:Peer tale_id:int = ReplyHeader
threadReplies flags:# comments:flags.0?true replies:int replies_seqno:int recent:flags.1?Vector<Peer> broadcast_id:flags.0?long max_id:flags.2?int read_max_id:flags.3?int = ThreadReplies
reactionEmpty = Reaction
reactionEmoji emoticon:string = Reaction
reactionCustom emoji_id:long = Reaction
reactionCount flags:# order:flags.0?int reaction:Reaction count:int = ReactionCount
peerReaction flags:# big:flags.0?true unread:flags.1?true mine:flags.2?true peer:Peer date:int reaction:Reaction = PeerReaction
reactions flags:# min:flags.0?true can_see:flags.1?true reactions_tag:flags.2?true results:Vector<ReactionCount> recent:flags.3?Vector<PeerReaction> = Reactions
buttonText text:string = Button
buttonUrl text:string url:string = Button
buttonCallback flags:# confirm:flags.0?true text:string data:bytes = Button
buttonRow buttons:Vector<Button> = ButtonRow
markupHide flags:# selective:flags.0?true = Markup
markupKeyboard flags:# resize:flags.0?true single_use:flags.1?true selective:flags.2?true persistent:flags.3?true rows:Vector<ButtonRow> placeholder:flags.4?string = Markup
markupInline rows:Vector<ButtonRow> = Markup
postEmpty flags:# id:int peer:flags.0?Peer = Post
post flags:# out:flags.0?true mentioned:flags.1?true media_unread:flags.2?true silent:flags.3?true broadcast_post:flags.4?true from_scheduled:flags.5?true old_form:flags.6?true edit_hidden:flags.7?true pinned:flags.8?true no_resend:flags.9?true media_first:flags.10?true flags2:# offline:flags2.0?true id:int from:flags.11?Peer lifts:flags.12?int peer:Peer saved_peer:flags.13?Peer fwd:flags.14?FwdHeader via_bot:flags.15?long reply_to:flags.16?ReplyHeader date:int text:string media:flags.17?Media markup:flags.18?Markup spans:flags.19?Vector<Span> views:flags.20?int forwards:flags.20?int replies:flags.21?ThreadReplies edit_date:flags.22?int author:flags.23?string album:flags.24?long reactions:flags.25?Reactions limitations:flags.26?Vector<Limitation> ttl:flags.27?int shortcut:flags.28?int effect:flags2.1?long = Post
postLatest flags:# out:flags.0?true mentioned:flags.1?true media_unread:flags.2?true silent:flags.3?true broadcast_post:flags.4?true from_scheduled:flags.5?true old_form:flags.6?true edit_hidden:flags.7?true pinned:flags.8?true no_resend:flags.9?true media_first:flags.10?true flags2:# offline:flags2.0?true id:int from:flags.11?Peer lifts:flags.12?int peer:Peer saved_peer:flags.13?Peer fwd:flags.14?FwdHeader via_bot:flags.15?long reply_to:flags.16?ReplyHeader date:int text:string media:flags.17?Media markup:flags.18?Markup spans:flags.19?Vector<Span> views:flags.20?int forwards:flags.20?int replies:flags.21?ThreadReplies edit_date:flags.22?int author:flags.23?string album:flags.24?long reactions:flags.25?Reactions limitations:flags.26?Vector<Limitation> ttl:flags.27?int shortcut:flags.28?int effect:flags2.1?long via_business_bot:flags2.2?long report_until:flags2.3?int paid_stars:flags2.4?long repeat_period:flags2.5?int suggested_by:flags2.6?Peer saved_post:flags2.7?int invert_media:flags2.8?true video_pending:flags2.9?true paid_suggested:flags2.10?true factcheck_hash:flags2.11?long = Post
postService flags:# out:flags.0?true mentioned:flags.1?true media_unread:flags.2?true silent:flags.3?true broadcast_post:flags.4?true old_form:flags.5?true id:int from:flags.6?Peer peer:Peer reply_to:flags.7?ReplyHeader date:int action:Action ttl:flags.8?int = Post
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
actionCall flags:# video:flags.0?true call_id:long reason:flags.1?CallEnd duration:flags.2?int = Action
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
notifySettings flags:# show_previews:flags.0?Bool silent:flags.1?Bool mute_until:flags.2?int sound_a:flags.3?Sound sound_b:flags.4?Sound sound_c:flags.5?Sound tales_muted:flags.6?Bool tales_hide_sender:flags.7?Bool = NotifySettings
draftEmpty flags:# date:flags.0?int = Draft
draft flags:# no_preview:flags.0?true media_first:flags.1?true reply_to:flags.2?int text:string spans:flags.3?Vector<Span> media:flags.4?Media date:int effect:flags.5?long = Draft
thread flags:# pinned:flags.0?true marked_unread:flags.1?true hidden_translation:flags.2?true peer:Peer top_post:int read_in_upto:int read_out_upto:int unread_count:int unread_mentions:int unread_reactions:int notify:NotifySettings seqno:flags.3?int draft:flags.4?Draft folder_id:flags.5?int ttl:flags.6?int = Thread
threadFolder flags:# pinned:flags.0?true folder:Folder peer:Peer top_post:int unmuted_peers:int unread_muted_peers:int unread_unmuted_peers:int unread_muted_posts:int unread_unmuted_posts:int = Thread
folder flags:# fill_new_broadcasts:flags.0?true fill_public:flags.1?true fill_strangers:flags.2?true id:int title:string photo:flags.3?GroupAvatar = Folder
typingStart = TypingAction
typingCancel = TypingAction
typingRecordVideo = TypingAction
typingUploadVideo progress:int = TypingAction
typingRecordAudio = TypingAction
typingUploadAudio progress:int = TypingAction
typingUploadPhoto progress:int = TypingAction
typingUploadFile progress:int = TypingAction
typingChooseSticker = TypingAction
eventNewPost post:Post seqno:int seqno_count:int = Event
eventPostId id:int random_id:long = Event
eventDeletePosts ids:Vector<int> seqno:int seqno_count:int = Event
eventProfileTyping profile_id:long action:TypingAction = Event
eventGroupTyping group_id:long from:Peer action:TypingAction = Event
eventProfilePresence profile_id:long presence:Presence = Event
eventProfileName profile_id:long first_name:string last_name:string handles:Vector<Handle> = Event
eventReadInbox flags:# folder_id:flags.0?int peer:Peer max_id:int still_unread:int seqno:int seqno_count:int = Event
eventReadOutbox peer:Peer max_id:int seqno:int seqno_count:int = Event
eventPreview preview:PagePreview seqno:int seqno_count:int = Event
eventBroadcastTooLong flags:# broadcast_id:long seqno:flags.0?int = Event
eventBroadcast broadcast_id:long = Event
eventNewBroadcastPost post:Post seqno:int seqno_count:int = Event
eventDeleteBroadcastPosts broadcast_id:long ids:Vector<int> seqno:int seqno_count:int = Event
eventEditPost post:Post seqno:int seqno_count:int = Event
eventPostViews broadcast_id:long id:int views:int = Event
eventNotifySettings peer:Peer settings:NotifySettings = Event
eventPinnedPosts flags:# pinned:flags.0?true peer:Peer ids:Vector<int> seqno:int seqno_count:int = Event
eventPostReactions flags:# peer:Peer post_ref:int top_post_id:flags.0?int reactions:Reactions = Event
eventDraft flags:# peer:Peer top_post_id:flags.0?int draft:Draft = Event
eventProfilePhone profile_id:long phone:string = Event
eventReadContents flags:# ids:Vector<int> seqno:int seqno_count:int date:flags.0?int = Event
eventGroupMember flags:# group_id:long date:int actor_id:long profile_id:long version:int prev:flags.0?Member new:flags.1?Member = Event
memberPlain profile_id:long date:int = Member
memberAdmin flags:# can_edit:flags.0?true self:flags.1?true profile_id:long inviter_id:flags.1?long promoted_by:long date:int rights:AdminRights rank:flags.2?string = Member
memberBanned flags:# left:flags.0?true peer:Peer removed_by:long date:int rights:BannedRights = Member
eventsTooLong = Events
eventShortPost flags:# out:flags.0?true mentioned:flags.1?true media_unread:flags.2?true silent:flags.3?true id:int profile_id:long text:string seqno:int seqno_count:int date:int fwd:flags.4?FwdHeader via_bot:flags.5?long reply_to:flags.6?ReplyHeader spans:flags.7?Vector<Span> ttl:flags.8?int = Events
eventShort event:Event date:int = Events
eventsCombined events:Vector<Event> profiles:Vector<Profile> groups:Vector<Group> date:int seq_start:int seq:int = Events
events events:Vector<Event> profiles:Vector<Profile> groups:Vector<Group> date:int seq:int = Events
posts.page posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
posts.slice flags:# inexact:flags.0?true count:int next_rate:flags.1?int anchor_shift:flags.2?int posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
posts.broadcastPage flags:# inexact:flags.0?true seqno:int count:int anchor_shift:flags.1?int posts:Vector<Post> groups:Vector<Group> profiles:Vector<Profile> = posts.Page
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
blobs.partRedirect zone:int file_ticket:bytes encryption_key:bytes encryption_iv:bytes hashes:Vector<PartHash> = blobs.Part
partHash offset:long limit:int hash:bytes = PartHash
blobRefPlain volume:long local:int secret:long file_key:bytes = BlobRef
blobRefFile id:long access_key:long file_key:bytes thumb_size:string = BlobRef
blobRefPhoto id:long access_key:long file_key:bytes thumb_size:string = BlobRef
spaceLink flags:# permanent:flags.0?true link:string = SpaceLink
spaceCounts members:int online:int = SpaceCounts
spaceFull flags:# can_view_members:flags.0?true can_set_handle:flags.1?true can_set_cover:flags.2?true hidden_history:flags.3?true can_view_stats:flags.4?true blocked:flags.5?true has_scheduled:flags.6?true translations_off:flags.7?true flags2:# can_delete:flags2.0?true antispam:flags2.1?true members_hidden:flags2.2?true paid_media:flags2.3?true can_boost:flags2.4?true id:long about:string members_count:flags.8?int admins_count:flags.9?int kicked_count:flags.10?int banned_count:flags.11?int online_count:flags.12?int read_in_upto:int read_out_upto:int unread_count:int cover:Photo notify:NotifySettings invite:flags.13?SpaceLink bot_ids:flags.14?Vector<long> migrated_from:flags.15?long pinned_post:flags.16?int sticker_pack:flags.17?long min_post:flags.18?int folder_id:flags.19?int linked_id:flags.20?long geo:flags.21?Geo slow_seconds:flags.22?int slow_next:flags.23?int zone:flags.24?int seqno:int call_id:flags.25?long ttl:flags.26?int suggestions:flags.27?Vector<string> join_as:flags.28?Peer theme:flags.29?string requests:flags.30?int recent_requesters:flags.30?Vector<long> send_as:flags2.5?Peer reactions:flags2.6?Reactions reactions_limit:flags2.7?int tales:flags2.8?int wallpaper:flags2.9?long boosts:flags2.10?int boosts_unrestrict:flags2.11?int counts:flags2.12?SpaceCounts = SpaceFull
spaces.full full:SpaceFull profiles:Vector<Profile> = spaces.Full
spaces.list spaces:Vector<SpaceFull> = spaces.List
"""

METHODS = """
posts.history peer:Target anchor_id:int anchor_date:int shift:int limit:int max_id:int min_id:int hash:long = posts.Page
posts.search flags:# peer:Target q:string from:flags.0?Target top_post_id:flags.1?int min_date:int max_date:int anchor_id:int shift:int limit:int max_id:int min_id:int hash:long = posts.Page
posts.send flags:# no_preview:flags.0?true silent:flags.1?true background:flags.2?true clear_draft:flags.3?true no_resend:flags.4?true peer:Target reply_to:flags.5?int text:string random_id:long markup:flags.6?Markup spans:flags.7?Vector<Span> schedule_date:flags.8?int send_as:flags.9?Target = Events
posts.read peer:Target max_id:int = Events
posts.delete flags:# revoke:flags.0?true ids:Vector<int> = Events
posts.getReactions peer:Target ids:Vector<int> = Events
posts.react flags:# big:flags.0?true add_to_recent:flags.1?true peer:Target post_ref:int reaction:flags.2?Vector<Reaction> = Events
threads.get flags:# exclude_pinned:flags.0?true folder_id:flags.1?int anchor_date:int anchor_id:int anchor_peer:Target limit:int hash:long = threads.List
blobs.get flags:# precise:flags.0?true mirror_ok:flags.1?true location:BlobRef offset:long limit:int = blobs.Part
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
