# The independent writer of the tool tests' starting files, run at build time:
# plain.quorel (UTF-16 with a byte-order mark, indented), compressed.quorel (the same in the
# container), compressed.b64 (its Base64 text) and small.xml (UTF-8 text of another store).
import base64, os, struct, sys, zlib
from xml.dom import minidom
out = sys.argv[1]
def esc(s): return s.replace('\r', '&#xD;').replace('\n', '&#xA;')
data = [
    ('Main', [('Width', '640'), ('Note', 'a\r\nb'), ('Path', 'C:\\Temp & <x>')]),
    ('Gr\u00f6\u00dfe', [('Farbe', 'gr\u00fcn')]),
    ('Bin', [('Data', '?BASE64?' + base64.b64encode(bytes(range(256))).decode())]),
]
doc = minidom.Document()
root = doc.createElement('quorel')
doc.appendChild(root)
for name, keys in data:
    s = doc.createElement('section')
    s.setAttribute('name', esc(name))
    root.appendChild(s)
    for k, v in keys:
        e = doc.createElement('key')
        e.setAttribute('name', esc(k))
        e.appendChild(doc.createTextNode(esc(v)))
        s.appendChild(e)
plain = doc.toprettyxml(indent='  ', encoding='utf-16')
packed = b'ZL' + struct.pack('<i', len(plain)) + zlib.compress(plain, 9)
def put(name, data):
    with open(os.path.join(out, name), 'wb') as f: f.write(data)
put('plain.quorel', plain)
put('compressed.quorel', packed)
put('compressed.b64', base64.b64encode(packed))
put('small.xml', b'<?xml version="1.0" encoding="UTF-8"?>\r\n'
    b'<quorel><section name="T"><key name="k">v</key></section></quorel>\r\n')
