#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into corpus/<harness>/: small valid and damaged
stores, plain and in the "ZL" container, as bytes, as XML text and as Base64 text. Independent of
the store's own code: only Python's standard codecs, zlib and base64."""
import base64
import hashlib
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

SAMPLE = (
    '<?xml version="1.0" encoding="UTF-16" standalone="yes"?>\r\n'
    '<quorel>\r\n'
    '  <section name="Main">\r\n'
    '    <key name="Width">640</key>\r\n'
    '    <key name="Note">a&amp;#xD;&amp;#xA;b</key>\r\n'
    '    <key name="Blank"> </key>\r\n'
    '    <key name="Markup">&lt;&amp;&gt;"\' ]]&gt;</key>\r\n'
    '  </section>\r\n'
    '  <section name="中文">\r\n'
    '    <key name="名稱">值 ü €</key>\r\n'
    '    <key name="File">?BASE64?AAECAwQF/w==</key>\r\n'
    '    <key name="Data"><![CDATA[<raw> & text]]></key>\r\n'
    '  </section>\r\n'
    '</quorel>\r\n')


def utf8_decl(text):
    return text.replace('encoding="UTF-16"', 'encoding="UTF-8"')


def container(plain, length=None, trailing=b''):
    length = len(plain) if length is None else length
    return b'ZL' + struct.pack('<i', length) + zlib.compress(plain, 9) + trailing


UTF16 = b'\xff\xfe' + SAMPLE.encode('utf-16-le')
SMALL = '<quorel><section name="S"><key name="k">v</key></section></quorel>'

# Documents as the bytes of a file.
DOCUMENTS = {
    'utf16le-bom': UTF16,
    'utf16be-bom': b'\xfe\xff' + SAMPLE.encode('utf-16-be'),
    'utf16le-nobom': SAMPLE.encode('utf-16-le'),
    'utf16be-nobom': SMALL.encode('utf-16-be'),
    'utf8': utf8_decl(SAMPLE).encode('utf-8'),
    'utf8-bom': b'\xef\xbb\xbf' + utf8_decl(SAMPLE).encode('utf-8'),
    'no-declaration': SMALL.encode(),
    'empty-root': b'<?xml version="1.0"?><quorel/>',
    'windows-1252': '<?xml version="1.0" encoding="windows-1252"?><quorel><section name="S">'
                    '<key name="k">€ café</key></section></quorel>'.encode('cp1252'),
    'iso-8859-1': '<?xml version="1.0" encoding="ISO-8859-1"?><quorel><section name="S">'
                  '<key name="k">café</key></section></quorel>'.encode('latin-1'),
    'big5': '<?xml version="1.0" encoding="Big5"?><quorel><section name="中">'
            '<key name="文">值</key></section></quorel>'.encode('big5'),
    'repeated-names': b'<quorel><section name="A"><key name="k">1</key></section>'
                      b'<section name="a"><key name="K">2</key><key name="j">3</key></section>'
                      b'</quorel>',
    'skipped-elements': b'<quorel><!-- c --><other/><Section name="x"/><?pi x?>'
                        b'<section name="S"><note/><key name="k">v</key></section></quorel>',
    'compressed': container(UTF16),
    'compressed-trailing': container(UTF16, trailing=b'trailing bytes'),
    'compressed-huge-length': container(UTF16, length=0x7fffffff),
    # Damaged ones: each fails somewhere else.
    'truncated-xml': utf8_decl(SAMPLE).encode()[:150],
    'wrong-root': b'<?xml version="1.0"?><config><section name="S"/></config>',
    'comment-in-key': b'<quorel><section name="S"><key name="a">1</key>'
                      b'<key name="b"><!--x--></key></section></quorel>',
    'key-without-name': b'<quorel><section name="S"><key>1</key></section></quorel>',
    'doctype': b'<?xml version="1.0"?><!DOCTYPE quorel [<!ENTITY a "aaaa">]>'
               b'<quorel><section name="S"><key name="k">&a;</key></section></quorel>',
    'declaration-late': b'  <?xml version="1.0"?><quorel/>',
    'bad-utf8': b'<quorel><section name="S"><key name="k">\xc3\x28</key></section></quorel>',
    'lone-surrogate': b'\xff\xfe' + '<quorel><section name="'.encode('utf-16-le') + b'\x00\xd8',
    'char-ref-surrogate': b'<quorel><section name="S"><key name="k">&#xD800;</key></section>'
                          b'</quorel>',
    # Ill-formed in ways the parser alone would take.
    'text-after-root': SMALL.encode() + b'\r\nlost',
    'cdata-after-root': SMALL.encode() + b'<![CDATA[lost]]>',
    'attribute-twice': b'<quorel><section name="S" name="T"><key name="k">v</key></section>'
                       b'</quorel>',
    'bare-ampersand': b'<quorel><section name="S"><key name="k">fish & chips</key></section>'
                      b'</quorel>',
    'less-than-in-attribute': b'<quorel><section name="a<b"><key name="k">v</key></section>'
                              b'</quorel>',
    'cdata-end-in-text': b'<quorel><section name="S"><key name="k">a]]>b</key></section>'
                         b'</quorel>',
    'char-ref-without-semicolon': b'<quorel><section name="S"><key name="k">&#65</key>'
                                  b'</section></quorel>',
    'char-ref-wrapping': b'<quorel><section name="S"><key name="&#4294967297;">&#x100000041;'
                         b'</key></section></quorel>',
    'double-hyphen-in-comment': b'<quorel><!-- a -- b --><section name="S"><key name="k">v</key>'
                                b'</section></quorel>',
    'undeclared-entity': b'<quorel><section name="&nbsp;"><key name="k">a&copy;b</key>'
                         b'</section></quorel>',
    'well-formed-lookalikes': b'<quorel><!-- <&> ]]> - --><?pi & < ]]>?><x a=\'"&gt;>\' b="\'"/>'
                              b'<section name="a]]b"><key name="k">x]]y]>z</key><key name="c">'
                              b'<![CDATA[&<]]]]></key></section></quorel>\r\n<!-- after -->',
    'container-truncated': container(UTF16)[:40],
    'container-corrupt': container(UTF16)[:20] + b'\x55' * 30 + container(UTF16)[50:],
    'container-header-only': b'ZL\x10\x00\x00\x00',
    'container-negative-length': b'ZL\xff\xff\xff\xff' + zlib.compress(UTF16, 9),
}

# Text as pasted into the program: XML text and Base64 text of the byte forms.
TEXTS = {
    'xml': utf8_decl(SAMPLE).encode(),
    'xml-leading-blanks': b' \r\n' + SMALL.encode(),
    'xml-declaration-after-blanks': b'\r\n' + utf8_decl(SAMPLE).encode(),
    'base64-plain': base64.b64encode(UTF16),
    'base64-compressed': base64.b64encode(container(UTF16)),
    'base64-wrapped': b'\r\n'.join(base64.encodebytes(container(UTF16)).split(b'\n')),
    'base64-junk': b'  ' + base64.b64encode(container(UTF16)).replace(b'A', b'A*', 5) + b'==\n',
    'base64-rubbish': b'not a store at all',
    'blank': b' \t\r\n',
}

# Text for the codec; the first byte chooses how many of the next bytes cut it into blocks.
CODEC = {
    'abc': b'\x00YWJj',
    'unpadded': b'\x00YWI',
    'single': b'\x00Y',
    'blanks': b'\x00YW Jj\r\n',
    'padding-inside': b'\x00YQ==YWI=YWJj',
    'split': b'\x03\x01\x02\x05' + base64.b64encode(bytes(range(64))),
    'binary-value': b'\x00' + base64.b64encode(hashlib.sha256(b'q').digest()),
}


def write(harness, cases):
    folder = os.path.join(HERE, 'corpus', harness)
    os.makedirs(folder, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


write('load_stream', DOCUMENTS)
write('load_text', TEXTS)
write('base64', CODEC)
