#!/usr/bin/env python3
"""The link checker against small documentation trees: what it must report,
and what it must let pass."""
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402


def png(width, height):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    header = struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)
    rows = zlib.compress(b''.join(b'\0' + b'\0' * width for _ in range(height)))
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', rows) + chunk(b'IEND', b'')


def webp_vp8x(width, height):
    body = b'VP8X' + struct.pack('<I', 10) + b'\x12\0\0\0' + \
        (width - 1).to_bytes(3, 'little') + (height - 1).to_bytes(3, 'little')
    return b'RIFF' + struct.pack('<I', 4 + len(body)) + b'WEBP' + body


PICTURES = {
    'docs/images/text.png': png(720, 400),
    'docs/images/graphics.png': png(640, 400),
    'docs/images/page.png': png(800, 640),
    'docs/images/motion.webp': webp_vp8x(480, 360),
}

PAGES = 'docs/PAGE.md'

# (README.md's text, the problems expected; {} stands for the README's name)
CASES = [
    ('[page](docs/PAGE.md) and [its part](docs/PAGE.md#a-part-with-code)', []),
    ('[folder](docs/images) [site](https://example.org/x.md) [mail](mailto:a@b.c)', []),
    ('[here](#set-up) [again](#set-up-1)\n\n## Set-up\n\n## Set-up\n', []),
    ('[gone](docs/GONE.md)', ['README.md:1: docs/GONE.md: no such file']),
    ('[gone](docs/PAGE.md#nowhere)',
     ['README.md:1: docs/PAGE.md#nowhere: no heading "#nowhere" in docs/PAGE.md']),
    ('[home](/etc/passwd)',
     ['README.md:1: /etc/passwd: an absolute path does not resolve on other machines']),
    ('`[in code](docs/GONE.md)`\n\n    [indented code](docs/GONE.md)\n\n```\n[fenced](docs/GONE.md)\n```\n', []),
    ('`docs/PAGE.md`, `docs/images/*.png`, `docs/images/`, `build/test/x.log`, `make docs/x`', []),
    ('`docs/images/<picture>`, `docs/<page>.md`', []),
    ('`tests/web/node_modules`, `tests/web/node_modules/puppeteer-core/`', []),
    ('`docs/images/<folder>/`, `tools/<script>.sh`',
     ['README.md:1: `docs/images/<folder>/`: no such file in the tree',
      'README.md:1: `tools/<script>.sh`: no such file in the tree']),
    ('see `docs/images/gone.png` and `tools/*.sh`',
     ['README.md:1: `docs/images/gone.png`: no such file in the tree',
      'README.md:1: `tools/*.sh`: no such file in the tree']),
    ('<img src="docs/images/text.png" width="640" height="480" alt="">', []),
    ('<img src="docs/images/motion.webp" width="480" height="360" alt="">', []),
    ('<img src="docs/images/page.png" width="800" height="640" alt="">', []),
    ('<img src="docs/images/page.png" width="400" height="320" alt="">', []),
    ('![text](docs/images/text.png)',
     ['README.md:1: docs/images/text.png: a picture needs an <img> with width and height']),
    ('<img src="docs/images/text.png" alt="">',
     ['README.md:1: docs/images/text.png: the picture has no width and height']),
    ('<img src="docs/images/text.png" width="720" height="400" alt="">',
     ['README.md:1: docs/images/text.png: the picture is a 720x400 screen shown at 720x400, not at 4:3']),
    ('<img src="docs/images/graphics.png" width="640" height="400" alt="">',
     ['README.md:1: docs/images/graphics.png: the picture is a 640x400 screen shown at 640x400, not at 4:3']),
    ('<img src="docs/images/page.png" width="800" height="500" alt="">',
     ['README.md:1: docs/images/page.png: the picture is 800x640 but shown at 800x500, '
      'neither its own proportions nor 4:3']),
    ('<img src="docs/images/none.png" width="640" height="480" alt="">',
     ['README.md:1: docs/images/none.png: no such file']),
    ('a link whose text [runs over\ntwo lines](docs/GONE.md)',
     ['README.md:1: docs/GONE.md: no such file']),
    ('text\n\n<img src="docs/images/text.png"\n     width="720" height="400" alt="">',
     ['README.md:3: docs/images/text.png: the picture is a 720x400 screen shown at 720x400, not at 4:3']),
]


class CheckLinksTest(unittest.TestCase):
    def tree(self, readme):
        root = tempfile.mkdtemp(prefix='vexa-links-')
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, 'docs', 'images'))
        for name, data in PICTURES.items():
            with open(os.path.join(root, name), 'wb') as f:
                f.write(data)
        with open(os.path.join(root, PAGES), 'w', encoding='utf-8') as f:
            f.write('# Page\n\n[back](../README.md#set-up)\n\n## A part with `code`\n')
        with open(os.path.join(root, 'README.md'), 'w', encoding='utf-8') as f:
            f.write(readme + '\n\n## Set-up\n')
        return root

    def test_cases(self):
        for readme, expected in CASES:
            with self.subTest(readme=readme):
                self.assertEqual(check_links.check(self.tree(readme)), expected)

    def test_pages_in_docs_are_checked_from_their_folder(self):
        root = self.tree('')
        with open(os.path.join(root, 'docs', 'OTHER.md'), 'w', encoding='utf-8') as f:
            f.write('[up](../README.md) [beside](PAGE.md)\n[wrong folder](docs/PAGE.md)\n'
                    '<img src="images/text.png" width="640" height="480" alt="">\n')
        self.assertEqual(check_links.check(root),
                         ['docs/OTHER.md:2: docs/PAGE.md: no such file'])

    def test_picture_sizes_from_the_headers(self):
        root = self.tree('')
        for name, data in PICTURES.items():
            with self.subTest(name=name):
                expected = {'text': (720, 400), 'graphics': (640, 400),
                            'page': (800, 640), 'motion': (480, 360)}
                key = os.path.basename(name).split('.')[0]
                self.assertEqual(tuple(check_links.picture_size(os.path.join(root, name))),
                                 expected[key])

    def test_exit_status(self):
        self.assertEqual(check_links.main(['check_links.py', self.tree('[ok](docs/PAGE.md)')]), 0)
        self.assertEqual(check_links.main(['check_links.py', self.tree('[no](docs/NO.md)')]), 1)


if __name__ == '__main__':
    unittest.main()
