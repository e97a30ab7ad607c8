"""The messages the benchmark times, made by a seeded generator.

Shapes that clients of a messaging API spend their time on:

    page      a page of 100 posts with their authors and groups
    update    a single short update (one incoming post)
    events    a batch of 50 small updates, with the profiles they name
    chunk     a 128 KiB file chunk: one large `bytes` value
    threads   a list of 200 conversations with their latest posts
    wide, wides  one sparse wide record, and a page of 100

three shaped like real traffic, whose statistics (statistics() below) are
those measured on the messages of a published layer: three keys in four
absent, 11 to 12 keys per object, half the objects of at most 4 keys, 1.3
to 1.4 texts per object of 14 to 16 characters (names counted),

    feed      a page of 100 posts of groups and broadcasts, with their profiles
    burst     a batch of 60 updates, most of them new or edited posts
    incoming  one short update: 15 keys, 9 of them absent

the hand-built forms of some (HAND_BUILT), and the scaling series: pages
of N = 10 to 100,000 posts.

Values are built the way `TLParser.unpack` returns them: every parameter of
an object present, in schema order, an absent conditional field None (False
for a conditional `true` or `Bool`), no flag words. So `unpack(pack(value)) == value`,
which `run.py` and the tests check. Keys and constructor names are interned,
as the literals of code that builds such dicts by hand are.
"""

import random
import sys
from pathlib import Path

import schema as tlschema

# The kinds of the type texts, as the suite holds the compiler to them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testing import tlmodel  # noqa: E402

CHUNK_SIZE = 128 * 1024
SCALING = (10, 100, 1000, 10_000, 100_000)


def _params():
    table = {}
    constructors, methods = tlschema.entries()
    for entry in constructors + methods:
        name = entry.get("predicate") or entry.get("method")
        table[name] = [(p["name"], p["type"]) for p in entry["params"]]
    return table


PARAMS = _params()

WORDS = (
    "the release is out tonight and the new build fixes the crash on start "
    "we meet at nine near the station bring the charts please "
    "привет как дела сегодня встреча в девять у вокзала "
    "спасибо за отчёт графики выглядят отлично "
    "naïve café déjà vu über straße résumé "
    "今日は 会議 資料 ありがとう 明日 "
    "🙂 👍 🔥 🎉 ✅"
).split()
FIRST = ["Ada", "Lin", "Олег", "Мария", "José", "Zoë", "健", "Priya", "Sam", "Noor"]
LAST = ["Park", "Ivanova", "Петров", "García", "Müller", "", "山田", "Okafor", ""]
TITLES = ["Release notes", "Велосипеды Москвы", "Café & Co", "ニュース", "Engineering 🚀", "Design review"]


class Generator:
    """Builds the shapes from one seed: the same seed gives the same values."""

    def __init__(self, seed=7):
        self.rng = random.Random(seed)
        self.next_post = 1000

    # An object in the form `unpack` returns: `fields` give values, the rest
    # is filled in (a conditional field absent: None, or False for `true` and
    # `Bool`; plain numbers and text made up).
    def obj(self, constructor, /, **fields):
        name = constructor
        r = self.rng
        value = {"_": sys.intern(name)}
        for pname, ptype in PARAMS[name]:
            if pname in tlmodel.FLAG_WORDS:
                continue
            key = sys.intern(pname)
            if pname in fields:
                value[key] = fields.pop(pname)
                continue
            kind = tlmodel.classify(ptype)
            if "?" in ptype:
                value[key] = False if kind == "bool" else None
            elif kind == "int":
                value[key] = r.randrange(1 << 31)
            elif kind == "long":
                value[key] = r.getrandbits(63)
            elif kind == "double":
                value[key] = r.random() * 1000
            elif kind == "string":
                value[key] = r.choice(WORDS)
            elif kind == "bytes":
                value[key] = r.randbytes(8)
            elif kind == "bool":
                value[key] = r.random() < 0.5
            elif kind == "vector":
                value[key] = []
            else:
                raise ValueError(f"{name}.{pname} ({ptype}) needs a value")
        if fields:
            raise ValueError(f"{name} has no parameters {sorted(fields)}")
        return value

    def text(self, low, high):
        words = [self.rng.choice(WORDS) for _ in range(self.rng.randint(low, high))]
        return " ".join(words)

    def chance(self, p):
        return self.rng.random() < p

    # Pieces ---------------------------------------------------------------

    def profile(self, pid, presence=None, handle=0.7, phone=0.2, lang=0.3):
        """A profile; `presence` makes its presence (a last-seen time when
        not given), called unless the profile is a bot's; `handle`, `phone`
        and `lang` are the chances that it shows a handle, a phone number
        and a language."""
        r = self.rng
        bot = self.chance(0.05)
        return self.obj(
            "profile", contact=self.chance(0.3), mutual=self.chance(0.2), bot=bot,
            verified=self.chance(0.05), plus=self.chance(0.2), close_friend=self.chance(0.05),
            id=pid, access_key=r.getrandbits(64), first_name=r.choice(FIRST),
            last_name=r.choice(LAST) or None,
            handle=f"user{pid % 100000}" if self.chance(handle) else None,
            phone=f"7{r.randrange(10**9, 10**10)}" if self.chance(phone) else None,
            avatar=self.obj("avatar", photo_id=r.getrandbits(63), preview=r.randbytes(40), zone=r.randint(1, 5))
            if self.chance(0.8) else None,
            presence=(presence or self.last_seen)() if not bot else None,
            bot_version=r.randint(1, 20) if bot else None,
            lang=r.choice(["en", "ru", "de", "ja"]) if self.chance(lang) else None,
            palette=self.obj("palette", color=r.randint(0, 6), backdrop_emoji_id=None) if self.chance(0.3) else None,
            tales_max=r.randint(1, 50) if self.chance(0.2) else None,
        )

    def last_seen(self):
        return self.obj("presenceAway", last_seen=1766000000 + self.rng.randrange(10**6))

    def group(self, gid):
        r = self.rng
        if self.chance(0.5):
            return self.obj(
                "broadcast", wide_room=True, signatures=self.chance(0.3), has_link=self.chance(0.3),
                id=gid, access_key=r.getrandbits(64), title=r.choice(TITLES),
                handle=f"group{gid % 10000}" if self.chance(0.5) else None,
                avatar=self.obj("groupAvatar", photo_id=r.getrandbits(63), preview=r.randbytes(30), zone=2),
                date=1700000000 + r.randrange(10**7),
                members=r.randint(10, 10**6),
                default_rights=self.obj("bannedRights", invite=True, pin=True, until=2147483647),
                palette=self.obj("palette", color=3, backdrop_emoji_id=r.getrandbits(63)) if self.chance(0.3) else None,
                level=r.randint(1, 10) if self.chance(0.2) else None,
            )
        return self.obj(
            "group", id=gid, title=r.choice(TITLES), avatar=self.obj("groupAvatarEmpty"),
            members=r.randint(2, 200), date=1700000000 + r.randrange(10**7), version=r.randint(1, 99),
            default_rights=self.obj("bannedRights", send=self.chance(0.1), until=0),
        )

    def spans(self, text):
        r = self.rng
        spans = []
        for _ in range(r.choice((0, 0, 0, 1, 1, 2, 4))):
            kind = r.choice(("spanBold", "spanItalic", "spanUrl", "spanMention", "spanCode", "spanLink",
                             "spanEmoji", "spanMentionProfile", "spanQuote", "spanPre"))
            offset, length = r.randrange(max(1, len(text))), r.randint(1, 12)
            extra = {}
            if kind == "spanLink":
                extra["url"] = f"https://example.org/{r.choice(WORDS)}/{r.randrange(10**6)}"
            elif kind == "spanEmoji":
                extra["emoji_id"] = r.getrandbits(63)
            elif kind == "spanMentionProfile":
                extra["profile_id"] = r.randrange(10**9, 8 * 10**9)
            elif kind == "spanQuote":
                extra["collapsed"] = self.chance(0.5)
            elif kind == "spanPre":
                extra["language"] = r.choice(("python", "c++", ""))
            spans.append(self.obj(kind, offset=offset, length=length, **extra))
        return spans

    def photo(self):
        r = self.rng
        w, h = r.choice(((1280, 720), (800, 600), (1080, 1920)))
        return self.obj(
            "photo", has_stickers=False, id=r.getrandbits(63), access_key=r.getrandbits(64),
            file_key=r.randbytes(29), date=1766000000 + r.randrange(10**6),
            sizes=[self.obj("sizeStripped", kind="i", data=r.randbytes(r.randint(60, 120))),
                   self.obj("size", kind="m", w=w // 4, h=h // 4, bytes=r.randrange(10**4, 10**5)),
                   self.obj("sizeProgressive", kind="y", w=w, h=h,
                            steps=[r.randrange(10**4, 10**6) for _ in range(5)])],
            zone=r.randint(1, 5),
        )

    def media(self):
        r = self.rng
        pick = r.random()
        if pick < 0.5:
            return self.obj("mediaPhoto", photo=self.photo())
        if pick < 0.8:
            attrs = [self.obj("attrFileName", name=f"{r.choice(WORDS)}.pdf")]
            if self.chance(0.5):
                attrs.append(self.obj("attrVideo", streaming=True, duration=r.random() * 300,
                                      w=1280, h=720, preload=None))
            return self.obj("mediaFile", file=self.obj(
                "file", id=r.getrandbits(63), access_key=r.getrandbits(64), file_key=r.randbytes(29),
                date=1766000000 + r.randrange(10**6), mime=r.choice(("application/pdf", "video/mp4")),
                size=r.randrange(10**3, 10**9), thumbs=None, zone=r.randint(1, 5), attributes=attrs))
        return self.obj("mediaPreview", preview=self.obj(
            "pagePreview", id=r.getrandbits(63), url=f"https://example.org/{r.randrange(10**6)}",
            display_url="example.org", hash=r.randrange(1 << 31), kind="article",
            site="Example", title=self.text(2, 6), description=self.text(5, 25)))

    def reactions(self):
        r = self.rng
        results = [self.obj("reactionCount", order=i if self.chance(0.2) else None,
                            reaction=self.obj("reactionEmoji", emoticon=r.choice(("👍", "🔥", "🎉", "❤"))),
                            count=r.randint(1, 5000))
                   for i in range(r.randint(1, 4))]
        return self.obj("reactions", can_see=self.chance(0.5), results=results)

    def peer(self, profiles, groups):
        if groups and self.chance(0.3):
            return self.obj("peerGroup", group_id=self.rng.choice(groups)["id"])
        return self.obj("peerProfile", profile_id=self.rng.choice(profiles)["id"])

    def post(self, profiles, groups, peer=None):
        r = self.rng
        self.next_post += 1
        text = self.text(1, 40) if not self.chance(0.05) else self.text(100, 200)
        in_broadcast = peer is not None and peer["_"] == "peerBroadcast"
        if peer is None:
            peer = self.obj("peerGroup", group_id=r.choice(groups)["id"])
        fwd = None
        if self.chance(0.1):
            fwd = self.obj("fwdHeader", **{"from": self.obj("peerProfile", profile_id=r.choice(profiles)["id"])},
                           date=1765000000 + r.randrange(10**6))
        reply = None
        if self.chance(0.3):
            reply = self.obj("replyHeader", reply_to=self.next_post - r.randint(1, 50))
        views = r.randrange(10**6) if in_broadcast else None
        return self.obj(
            "post", out=self.chance(0.1), mentioned=self.chance(0.05), silent=self.chance(0.05),
            broadcast_post=in_broadcast, pinned=self.chance(0.01),
            id=self.next_post, **{"from": self.obj("peerProfile", profile_id=r.choice(profiles)["id"])},
            peer=peer, fwd=fwd, reply_to=reply, date=1766000000 + self.next_post, text=text,
            media=self.media() if self.chance(0.3) else None,
            spans=self.spans(text) or None, views=views, forwards=r.randrange(1000) if in_broadcast else None,
            replies=self.obj("threadReplies", replies=r.randrange(100), replies_seqno=r.randrange(10**6))
            if self.chance(0.2) else None,
            edit_date=1766100000 + r.randrange(10**5) if self.chance(0.1) else None,
            album=r.getrandbits(63) if self.chance(0.05) else None,
            reactions=self.reactions() if self.chance(0.4) else None,
        )

    def space_full(self, profiles):
        """A sparse wide record: 56 parameters over two flag words, most of
        its conditional ones absent, small objects nested in it."""
        r = self.rng
        c = self.chance
        pick = lambda p, make: make() if c(p) else None  # noqa: E731
        return self.obj(
            "spaceFull", can_view_members=c(0.4), can_set_handle=c(0.1), can_view_stats=c(0.1),
            has_scheduled=c(0.05), antispam=c(0.1), can_boost=c(0.3),
            id=r.getrandbits(63), about=self.text(0, 12),
            members_count=pick(0.8, lambda: r.randrange(10**6)), admins_count=pick(0.3, lambda: r.randrange(50)),
            online_count=pick(0.5, lambda: r.randrange(10**4)),
            read_in_upto=r.randrange(10**6), read_out_upto=r.randrange(10**6), unread_count=r.choice((0, 0, 3)),
            cover=self.photo() if c(0.5) else self.obj("photoEmpty", id=r.getrandbits(63)),
            notify=self.obj("notifySettings", show_previews=c(0.5),
                            mute_until=pick(0.2, lambda: 2147483647)),
            invite=pick(0.4, lambda: self.obj("spaceLink", permanent=c(0.5),
                                              link=f"https://example.org/+{r.getrandbits(40):x}")),
            bot_ids=pick(0.1, lambda: [r.getrandbits(40) for _ in range(r.randint(1, 3))]),
            pinned_post=pick(0.4, lambda: r.randrange(10**6)), folder_id=pick(0.1, lambda: 1),
            linked_id=pick(0.2, lambda: r.getrandbits(40)),
            geo=pick(0.05, lambda: self.obj("geo", lon=r.random() * 180, lat=r.random() * 90,
                                            access_key=r.getrandbits(63))),
            zone=pick(0.6, lambda: r.randint(1, 5)), seqno=r.randrange(10**6),
            join_as=pick(0.3, lambda: self.obj("peerProfile", profile_id=r.choice(profiles)["id"])),
            # One bit for the two: both are there or neither is.
            **({"requests": r.randrange(1, 20), "recent_requesters": [r.getrandbits(40)]} if c(0.1) else {}),
            send_as=pick(0.2, lambda: self.obj("peerGroup", group_id=r.getrandbits(40))),
            reactions_limit=pick(0.2, lambda: r.randint(1, 11)),
            counts=pick(0.5, lambda: self.obj("spaceCounts", members=r.randrange(10**6), online=r.randrange(10**4))),
        )

    # Shapes ---------------------------------------------------------------

    def page(self, n):
        """A page of `n` posts of one broadcast, with their authors and groups."""
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9)) for _ in range(max(1, n // 5))]
        groups = [self.group(r.randrange(10**9, 3 * 10**9)) for _ in range(max(1, n // 50))]
        home = self.obj("peerBroadcast", broadcast_id=groups[0]["id"])
        posts = [self.post(profiles, groups, home if self.chance(0.7) else None) for _ in range(n)]
        return self.obj("posts.slice", inexact=False, count=n * 7, next_rate=r.randrange(10**6),
                        anchor_shift=None, posts=posts, groups=groups, profiles=profiles)

    def update(self):
        r = self.rng
        text = "ok, see you at 9 👍"
        return self.obj("eventShortPost", out=False, id=r.randrange(10**6), profile_id=r.randrange(10**9, 8 * 10**9),
                        text=text, seqno=r.randrange(10**6), seqno_count=1, date=1766000000,
                        spans=[self.obj("spanBold", offset=0, length=2)])

    def events(self, n=50):
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9)) for _ in range(5)]
        groups = [self.group(r.randrange(10**9, 3 * 10**9)) for _ in range(2)]
        events = []
        for _ in range(n):
            pid = r.choice(profiles)["id"]
            peer = self.obj("peerProfile", profile_id=pid)
            kind = r.randrange(8)
            if kind == 0:
                events.append(self.obj("eventProfilePresence", profile_id=pid,
                                       presence=self.obj("presenceOnline", expires=1766000300)))
            elif kind == 1:
                events.append(self.obj("eventProfileTyping", profile_id=pid, action=self.obj("typingStart")))
            elif kind == 2:
                events.append(self.obj("eventReadInbox", folder_id=1 if self.chance(0.2) else None, peer=peer,
                                       max_id=r.randrange(10**6), still_unread=r.randrange(5)))
            elif kind == 3:
                events.append(self.obj("eventDeletePosts", ids=[r.randrange(10**6) for _ in range(r.randint(1, 5))]))
            elif kind == 4:
                events.append(self.obj("eventPostViews", broadcast_id=groups[0]["id"], id=r.randrange(10**6),
                                       views=r.randrange(10**6)))
            elif kind == 5:
                events.append(self.obj("eventReadOutbox", peer=peer, max_id=r.randrange(10**6)))
            elif kind == 6:
                events.append(self.obj("eventNotifySettings", peer=peer, settings=self.obj(
                    "notifySettings", show_previews=self.chance(0.5), silent=self.chance(0.5),
                    mute_until=2147483647 if self.chance(0.3) else None, sound_a=self.obj("soundDefault"))))
            else:
                events.append(self.obj("eventPinnedPosts", pinned=True, peer=peer, ids=[r.randrange(10**6)]))
        return self.obj("events", events=events, profiles=profiles, groups=groups,
                        date=1766000000, seq=r.randrange(10**6))

    def wide(self):
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9)) for _ in range(2)]
        return self.obj("spaces.full", full=self.space_full(profiles), profiles=profiles)

    def wides(self, n=100):
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9)) for _ in range(10)]
        return self.obj("spaces.list", spaces=[self.space_full(profiles) for _ in range(n)])

    def chunk(self):
        return self.obj("blobs.part", kind=self.obj("blobs.typeJpeg"), mtime=1766000000,
                        bytes=self.rng.randbytes(CHUNK_SIZE))

    def threads(self, n=200):
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9)) for _ in range(n * 3 // 4)]
        groups = [self.group(r.randrange(10**9, 3 * 10**9)) for _ in range(n // 4)]
        threads, posts = [], []
        for i in range(n):
            if i < len(groups):
                g = groups[i]
                peer_name = "peerBroadcast" if g["_"] == "broadcast" else "peerGroup"
                key = "broadcast_id" if peer_name == "peerBroadcast" else "group_id"
                peer = self.obj(peer_name, **{key: g["id"]})
            else:
                peer = self.obj("peerProfile", profile_id=profiles[i - len(groups)]["id"])
            post = self.post(profiles, groups or profiles, peer=peer)
            posts.append(post)
            notify = self.obj("notifySettings", show_previews=self.chance(0.8), silent=self.chance(0.1),
                              mute_until=r.choice((None, 0, 2147483647)),
                              sound_c=self.obj("soundTone", id=r.getrandbits(63)) if self.chance(0.1) else None)
            draft = None
            if self.chance(0.05):
                draft = self.obj("draft", text=self.text(1, 8), date=1766000000)
            threads.append(self.obj(
                "thread", pinned=i < 5, marked_unread=self.chance(0.05), peer=peer, top_post=post["id"],
                read_in_upto=post["id"] - r.randrange(3), read_out_upto=post["id"] - r.randrange(3),
                unread_count=r.choice((0, 0, 0, 1, 3, 120)), unread_mentions=0, unread_reactions=0,
                notify=notify, seqno=r.randrange(10**6) if peer["_"] == "peerBroadcast" else None,
                draft=draft, folder_id=1 if self.chance(0.1) else None))
        return self.obj("threads.slice", count=n * 3, threads=threads, posts=posts, groups=groups, profiles=profiles)

    # Shaped like real traffic: most of a message's keys are conditional
    # fields left out, in wide records, beside many objects of a key or two
    # (peers, spans, presences). The statistics (statistics() below) are
    # what the tests hold these shapes to.

    def seen(self):
        """A presence as most profiles show it: seen recently, without a time."""
        pick = self.rng.random()
        if pick < FEED["recently"]:
            return self.obj("presenceRecently", masked_by_me=False)
        if pick < 0.95:
            return self.last_seen()
        return self.obj("presenceOnline", expires=1766000300)

    def home_of(self, group):
        if group["_"] == "broadcast":
            return self.obj("peerBroadcast", broadcast_id=group["id"])
        return self.obj("peerGroup", group_id=group["id"])

    def feed_post(self, profiles, peer, name="post"):
        """A post as a feed holds it: in a broadcast without an author, with
        its views; in a group with one; few of its other fields set. `name`
        is its constructor: the current one (postLatest) has ten more
        conditional fields, which posts leave absent."""
        r = self.rng
        c = self.chance
        self.next_post += 1
        in_broadcast = peer["_"] == "peerBroadcast"
        text = self.text(*FEED["words"]) if c(FEED["text"]) else ""
        author = None if in_broadcast else self.obj("peerProfile", profile_id=r.choice(profiles)["id"])
        fwd = None
        if c(FEED["fwd"]):
            fwd = self.obj("fwdHeader", **{"from": self.obj("peerProfile", profile_id=r.choice(profiles)["id"])},
                           date=1765000000 + r.randrange(10**6))
        return self.obj(
            name, out=c(0.05), silent=c(0.02), broadcast_post=in_broadcast,
            id=self.next_post, **{"from": author}, peer=peer, fwd=fwd,
            reply_to=self.obj("replyHeader", reply_to=self.next_post - r.randint(1, 50))
            if c(0.1 if in_broadcast else FEED["reply"]) else None,
            date=1766000000 + self.next_post, text=text,
            media=self.media() if c(FEED["media"]) else None,
            spans=(self.spans(text) or None) if c(FEED["spans"]) else None,
            views=r.randrange(10**6) if in_broadcast else None,
            forwards=r.randrange(1000) if in_broadcast else None,
            replies=self.obj("threadReplies", replies=r.randrange(100), replies_seqno=r.randrange(10**6))
            if in_broadcast and c(FEED["thread"]) else None,
            edit_date=1766100000 + r.randrange(10**5) if c(0.05) else None,
            reactions=self.reactions() if c(FEED["reactions"]) else None,
        )

    def feed(self, n=100):
        """A page of `n` posts of a few groups and broadcasts (one of them
        the most), with the profiles and groups they name."""
        r = self.rng
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9), presence=self.seen,
                                 handle=FEED["handle"], phone=FEED["phone"], lang=FEED["lang"])
                    for _ in range(max(1, n * FEED["profiles"] // 100))]
        groups = [self.group(r.randrange(10**9, 3 * 10**9)) for _ in range(max(1, n // 20))]
        home = next((g for g in groups if g["_"] == "broadcast"), groups[0])
        posts = [self.feed_post(profiles, self.home_of(home if self.chance(FEED["home"]) else r.choice(groups)))
                 for _ in range(n)]
        return self.obj("posts.slice", inexact=False, count=n * 7, next_rate=r.randrange(10**6),
                        anchor_shift=None, posts=posts, groups=groups, profiles=profiles)

    def burst(self, n=None):
        """A batch of `n` updates as a client gets them after a while away:
        mostly new and edited posts, with reads, presences, typing and
        reactions between them, and the profiles and groups they name."""
        r = self.rng
        n = n or BURST["events"]
        profiles = [self.profile(r.randrange(10**9, 8 * 10**9), presence=self.seen,
                                 handle=FEED["handle"], phone=FEED["phone"], lang=FEED["lang"])
                    for _ in range(max(1, n * BURST["profiles"] // 100))]
        groups = [self.group(r.randrange(10**9, 3 * 10**9)) for _ in range(max(1, n * BURST["groups"] // 100))]
        events = []
        for _ in range(n):
            pick = r.random()
            peer = self.home_of(r.choice(groups)) if self.chance(BURST["in_groups"]) else self.obj(
                "peerProfile", profile_id=r.choice(profiles)["id"])
            seqno = {"seqno": r.randrange(10**6), "seqno_count": 1}
            posts, edits = BURST["posts"], BURST["edits"]
            # The rest: reads, presences, typing and reactions, 4:3:2:1.
            rest = (pick - posts - edits) / (1 - posts - edits)
            if pick < posts:
                post = self.feed_post(profiles, peer, "postLatest")
                name = "eventNewBroadcastPost" if peer["_"] == "peerBroadcast" else "eventNewPost"
                events.append(self.obj(name, post=post, **seqno))
            elif pick < posts + edits:
                events.append(self.obj("eventEditPost", post=self.feed_post(profiles, peer, "postLatest"), **seqno))
            elif rest < 0.4:
                events.append(self.obj("eventReadInbox", folder_id=1 if self.chance(0.1) else None, peer=peer,
                                       max_id=r.randrange(10**6), still_unread=r.randrange(5), **seqno))
            elif rest < 0.7:
                events.append(self.obj("eventProfilePresence", profile_id=r.choice(profiles)["id"],
                                       presence=self.seen()))
            elif rest < 0.9:
                events.append(self.obj("eventProfileTyping", profile_id=r.choice(profiles)["id"],
                                       action=self.obj("typingStart")))
            else:
                events.append(self.obj("eventPostReactions", peer=peer, post_ref=r.randrange(10**6),
                                       reactions=self.reactions()))
        return self.obj("events", events=events, profiles=profiles, groups=groups,
                        date=1766000000, seq=r.randrange(10**6))

    def incoming(self):
        """One short update as it arrives: a post of a private conversation,
        none of its conditional fields set."""
        r = self.rng
        return self.obj("eventShortPost", id=r.randrange(10**6), profile_id=r.randrange(10**9, 8 * 10**9),
                        text="on my way, 5 min", seqno=r.randrange(10**6), seqno_count=1, date=1766000000)


    def one(self):
        """A message of one field: what a call costs beside its message."""
        return self.obj("peerProfile", profile_id=self.rng.randrange(10**9, 8 * 10**9))


# The make-up of a feed, and of the posts and profiles of a burst, chosen so
# that the shapes have the statistics of real traffic: the shares of posts
# with a text, a forward header, a reply (of a post outside a broadcast; a
# tenth inside one), media, spans, comments (of a broadcast's post),
# reactions; the share of them in the first broadcast; profiles per 100
# posts, the shares of those with a handle, a phone number, a language, and
# seen recently; and the words of a text.
FEED = {"text": 0.9, "fwd": 0.1, "reply": 0.8, "media": 0.05, "spans": 0.5, "thread": 0.5, "reactions": 0.03,
        "home": 0.2, "profiles": 25, "handle": 0.5, "phone": 0.02, "lang": 0.05, "recently": 0.9, "words": (3, 24)}

# The updates of a burst: how many, the shares that are new and edited
# posts, its profiles and groups per 100 updates, and the share of updates
# in a group or broadcast rather than a private conversation.
BURST = {"events": 60, "posts": 0.7, "edits": 0.15, "profiles": 50, "groups": 10, "in_groups": 0.5}


SHAPES = {
    "page": "a page of 100 posts with authors and groups",
    "update": "a single short update",
    "events": "a batch of 50 small updates",
    "chunk": "a 128 KiB file chunk",
    "threads": "200 conversations with their latest posts",
    "wide": "one sparse wide record (56 parameters, most conditional ones absent) with small objects in it",
    "wides": "a page of 100 sparse wide records",
    "feed": "a page of 100 posts shaped like real traffic: three keys in four absent",
    "burst": "a batch of 60 updates shaped like real traffic: mostly posts, three keys in four absent",
    "incoming": "one update as it arrives: 15 keys, 9 of them absent",
    "wide_hand": "the wide record built by hand: only the keys that are set, in no order",
    "wides_hand": "the page of wide records built by hand",
    "feed_hand": "the feed built by hand",
}

# Shapes that the profile counts but the benchmark does not time against
# its targets: the message of one field, whose figures are those of the
# call itself (bench/call_cost.py).
CALL_SHAPES = {"one": "a message of one field"}

# The shapes built by hand, and the shape each is built from: decoding one
# gives the other.
HAND_BUILT = {"wide_hand": "wide", "wides_hand": "wides", "feed_hand": "feed"}


def by_hand(value, rng):
    """`value` as a caller builds it: only the keys that are set (no absent
    conditional field, None or a flag bit's False), in a shuffled order."""
    if isinstance(value, list):
        return [by_hand(item, rng) for item in value]
    if not isinstance(value, dict):
        return value
    params = dict(PARAMS[value["_"]])
    items = []
    for key, item in value.items():
        ptype = params.get(key)
        if ptype is not None and "?" in ptype and (item is None or (item is False and tlmodel.classify(ptype) == "bool")):
            continue
        items.append((key, by_hand(item, rng)))
    rng.shuffle(items)
    return dict(items)


def build(name, seed=7):
    if name in HAND_BUILT:
        return by_hand(build(HAND_BUILT[name], seed), random.Random(seed))
    g = Generator(seed)
    if name == "page":
        return g.page(100)
    if name == "update":
        return g.update()
    if name == "events":
        return g.events()
    if name == "chunk":
        return g.chunk()
    if name == "threads":
        return g.threads()
    if name == "wide":
        return g.wide()
    if name == "wides":
        return g.wides()
    if name == "feed":
        return g.feed()
    if name == "burst":
        return g.burst()
    if name == "incoming":
        return g.incoming()
    if name == "one":
        return g.one()
    raise KeyError(name)


def scaling(n, seed=7):
    return Generator(seed).page(n)


def count_objects(value):
    """The number of TL objects (dicts) in a value."""
    if isinstance(value, dict):
        return 1 + sum(count_objects(v) for v in value.values())
    if isinstance(value, list):
        return sum(count_objects(v) for v in value)
    return 0


def statistics(value, params=PARAMS):
    """What a value is made of, as the benchmark's shapes are set by: over
    the dicts of `value` (a tree as `unpack` returns it, or built by hand),

        objects   the number of dicts
        absent    the share of all keys that are absent conditional fields:
                  a parameter of type `W.N?T` whose value is None, or False
                  for a `true` or `Bool` one
        keys      keys per object, the mean over the dicts; `_` is no key
        small     the share of the dicts of at most 4 keys
        texts     str values per object, the constructor names (`_`)
                  counted among them, each once for its dict
        text_length  the mean length of those texts, in characters

    A hand-built value holds only the keys that are set: its figures are of
    those keys alone. `params` gives each constructor's (name, type) pairs."""
    objects = keys = absent = small = texts = characters = 0
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            texts += 1
            characters += len(item)
        elif isinstance(item, list):
            pending.extend(item)
        elif isinstance(item, dict):
            types = dict(params[item["_"]])
            objects += 1
            own = len(item) - 1
            keys += own
            small += own <= 4
            for key, field in item.items():
                ptype = types.get(key)
                if (ptype is not None and "?" in ptype
                        and (field is None or (field is False and tlmodel.classify(ptype) == "bool"))):
                    absent += 1
                pending.append(field)
    return {"objects": objects, "absent": absent / keys if keys else 0.0, "keys": keys / objects if objects else 0.0,
            "small": small / objects if objects else 0.0, "texts": texts / objects if objects else 0.0,
            "text_length": characters / texts if texts else 0.0}
