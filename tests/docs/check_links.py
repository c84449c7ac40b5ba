#!/usr/bin/env python3
"""Checks the links and pictures of README.md and docs/*.md.

Every relative link must name a file (or folder) that exists, and a heading
there when it has an #anchor. Every picture must be an <img> with width and
height: pictures of the PC's screens (320x200, 640x400, 720x400, 640x350:
pixels that are not square) at 4:3, any other picture at 4:3 or at its own
proportions. A file of the source tree named in inline code
(`platform/front_end.h`, `assets/screens/*.screen`, `fuzz/corpus/<target>/`)
must exist too, so the pages follow the tree when files move.

    check_links.py REPO     prints each problem, exits 1 if there is any
"""
import glob
import os
import re
import struct
import sys
import unicodedata

FENCE = re.compile(r'^\s*(```|~~~)')
INLINE_CODE = re.compile(r'`+[^`]*`+')
MD_LINK = re.compile(r'(!?)\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
HTML_TAG = re.compile(r'<(img|a)\b([^>]*)>', re.IGNORECASE)
HTML_ATTR = re.compile(r'([a-zA-Z-]+)\s*=\s*"([^"]*)"')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
SCHEME = re.compile(r'^[a-zA-Z][a-zA-Z0-9+.-]*:')
SOURCE_PATH = re.compile(
    r'^(?:platform|tools|tests|assets|bench|fuzz|intro|appform|ansi|pcx|palette|docs|\.ci)/\S*$')
# What npm installs into the tree is not the tree's own: named, it need not be there.
INSTALLED = re.compile(r'(^|/)node_modules(/|$)')


def documents(root):
    names = ['README.md']
    docs = os.path.join(root, 'docs')
    if os.path.isdir(docs):
        names += sorted(os.path.join('docs', n) for n in os.listdir(docs) if n.endswith('.md'))
    return [n for n in names if os.path.isfile(os.path.join(root, n))]


def prose_lines(text):
    """The lines outside code blocks, numbered from 1."""
    in_fence = False
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        blank = not line.strip()
        # An indented block starts after a blank line; list items here indent by two.
        if line.startswith('    ') and (previous_blank or in_indented):
            in_indented = True
            continue
        if not blank:
            in_indented = False
        previous_blank = blank
        yield number, line


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = INLINE_CODE.sub(lambda m: m.group(0).strip('`'), heading).strip().lower()
    text = re.sub(r'<[^>]+>', '', text)
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)
    kept = ''.join(c for c in text if c in ' -_' or unicodedata.category(c)[0] in 'LN')
    return kept.replace(' ', '-')


def anchors(path):
    found = set()
    seen = {}
    in_fence = False
    with open(path, encoding='utf-8') as f:
        for line in f:
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            match = None if in_fence else HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f'{base}-{count}')
    return found


def picture_size(path):
    """Width and height of a PNG, GIF, WebP or JPEG file, or None."""
    with open(path, 'rb') as f:
        head = f.read(64)
        if head[:8] == b'\x89PNG\r\n\x1a\n' and head[12:16] == b'IHDR':
            return struct.unpack('>II', head[16:24])
        if head[:6] in (b'GIF87a', b'GIF89a'):
            return struct.unpack('<HH', head[6:10])
        if head[:4] == b'RIFF' and head[8:12] == b'WEBP':
            chunk = head[12:16]
            if chunk == b'VP8X':
                w = int.from_bytes(head[24:27], 'little') + 1
                h = int.from_bytes(head[27:30], 'little') + 1
                return w, h
            if chunk == b'VP8L':
                bits = int.from_bytes(head[21:25], 'little')
                return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
            if chunk == b'VP8 ':
                w, h = struct.unpack('<HH', head[26:30])
                return w & 0x3FFF, h & 0x3FFF
        if head[:2] == b'\xff\xd8':
            f.seek(2)
            while True:
                marker = f.read(4)
                if len(marker) < 4 or marker[0] != 0xFF:
                    return None
                length = struct.unpack('>H', marker[2:4])[0]
                if 0xC0 <= marker[1] <= 0xCF and marker[1] not in (0xC4, 0xC8, 0xCC):
                    h, w = struct.unpack('>HH', f.read(5)[1:5])
                    return w, h
                f.seek(length - 2, 1)
    return None


# The PC's screens whose pixels are not square: they must be shown at 4:3.
SCREEN_PROPORTIONS = {(8, 5), (9, 5), (64, 35), (72, 35)}


def reduced(w, h):
    from math import gcd
    g = gcd(w, h)
    return w // g, h // g


def check_picture(target_path, attrs):
    width, height = attrs.get('width', ''), attrs.get('height', '')
    if not (width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0):
        return 'has no width and height'
    shown = reduced(int(width), int(height))
    if shown == (4, 3):
        return None
    size = picture_size(target_path)
    if size is None:
        return 'is not a picture this check can read'
    own = reduced(*size)
    if own in SCREEN_PROPORTIONS:
        return f'is a {size[0]}x{size[1]} screen shown at {width}x{height}, not at 4:3'
    if own != shown:
        return f'is {size[0]}x{size[1]} but shown at {width}x{height}, neither its own proportions nor 4:3'
    return None


def check(root):
    problems = []
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            anchor_cache[path] = anchors(path)
        return anchor_cache[path]

    for name in documents(root):
        source = os.path.join(root, name)
        with open(source, encoding='utf-8') as f:
            text = f.read()
        # Code is left out line by line, so that links and tags spanning lines
        # are found in the prose and numbered by the line they start on.
        lines = text.splitlines()
        prose = [''] * len(lines)
        for number, raw in prose_lines(text):
            for span in INLINE_CODE.findall(raw):
                path = span.strip('`').strip()
                # A placeholder such as <target> stands for any one name.
                pattern = re.sub(r'<[^<>/]+>', '*', path)
                if SOURCE_PATH.match(path) and not INSTALLED.search(path) and \
                        not glob.glob(os.path.join(root, pattern)):
                    problems.append(f'{name}:{number}: `{path}`: no such file in the tree')
            prose[number - 1] = INLINE_CODE.sub('', raw)
        prose_text = '\n'.join(prose)

        def line_of(match):
            return prose_text.count('\n', 0, match.start()) + 1

        found = []  # (line, target, is picture, html attributes or None)
        for match in MD_LINK.finditer(prose_text):
            found.append((line_of(match), match.group(2), match.group(1) == '!', None))
        for match in HTML_TAG.finditer(prose_text):
            attrs = {k.lower(): v for k, v in HTML_ATTR.findall(match.group(2))}
            key = 'src' if match.group(1).lower() == 'img' else 'href'
            if key in attrs:
                found.append((line_of(match), attrs[key], match.group(1).lower() == 'img', attrs))
        found.sort(key=lambda item: item[0])
        for number, target, picture, attrs in found:
            where = f'{name}:{number}: {target}'
            if SCHEME.match(target):
                continue
            if target.startswith('/'):
                problems.append(f'{where}: an absolute path does not resolve on other machines')
                continue
            file_part, _, anchor = target.partition('#')
            path = os.path.normpath(os.path.join(os.path.dirname(source), file_part)) \
                if file_part else source
            if not os.path.exists(path):
                problems.append(f'{where}: no such file')
                continue
            if anchor and path.endswith('.md') and anchor not in anchors_of(path):
                problems.append(f'{where}: no heading "#{anchor}" in {os.path.relpath(path, root)}')
            if picture:
                if attrs is None:
                    problems.append(f'{where}: a picture needs an <img> with width and height')
                    continue
                why = check_picture(path, attrs)
                if why:
                    problems.append(f'{where}: the picture {why}')
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} problem(s) in the links and pictures', file=sys.stderr)
        return 1
    print(f'links and pictures of {len(documents(argv[1]))} pages resolve')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
