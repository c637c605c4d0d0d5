#!/usr/bin/env python3
"""The library's shipped English language file against the built-in texts of the library and its
dialogs: every id in the file carries the built-in text of each place that shows it, every id shown
with one text everywhere is in the file, and the ids whose texts differ by place are left out (so the
English file changes nothing). The built-in texts are read where they live: the dialog tables
(resources/dialogs/*.json: captions under the dialog id, control texts under the control id) and the
call sites in the dialogs' and the provider's code."""
import glob
import json
import os
import re
import sys

source = sys.argv[1]
failures = []


def fail(message):
    failures.append(message)


def read_lng(path):
    """The file as the library's ini reader takes it: a UTF-8 byte-order mark, sections, key=value."""
    raw = open(path, 'rb').read()
    if not raw.startswith(b'\xef\xbb\xbf'):
        fail(f'{path}: no UTF-8 byte-order mark')
    text = raw.decode('utf-8-sig')
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in ';#':
            continue
        if line.startswith('['):
            current = sections.setdefault(line.strip('[]').lower(), {})
            continue
        key, sep, value = line.partition('=')
        if not sep or current is None:
            fail(f'{path}: a line outside a section or without "=": {line!r}')
            continue
        if key.strip() in current:
            fail(f'{path}: key {key.strip()} twice')
        current[key.strip()] = value.strip()
    return sections


def unescape_cpp(text):
    return re.sub(r'\\u([0-9A-Fa-f]{4})', lambda m: chr(int(m.group(1), 16)), text).replace('\\"', '"')


# id -> {text: [places]}
built_in = {}


def add(id_, text, place):
    built_in.setdefault(int(id_), {}).setdefault(text, []).append(place)


for path in sorted(glob.glob(os.path.join(source, 'resources', 'dialogs', '*.json'))):
    table = json.load(open(path, encoding='utf-8'))
    if table.get('caption'):
        add(table['id'], table['caption'], f'caption of dialog {table["id"]}')
    for control in table['controls']:
        if control.get('text') and control['id']:
            add(control['id'], control['text'], f'control {control["id"]} of dialog {table["id"]}')

call_forms = [
    (os.path.join('library', 'ui', '*.cpp'), r'\bText\((\d+),\s*QStringLiteral\("((?:[^"\\]|\\.)*)"\)\)'),
    (os.path.join('library', 'csp', '*.cpp'), r'\bGetString\((\d+),\s*u"((?:[^"\\]|\\.)*)"\)'),
    (os.path.join('library', 'csp', '*.cpp'), r'messageId\s*=\s*(\d+);\s*f\.builtIn\s*=\s*u"((?:[^"\\]|\\.)*)"'),
]
found = {}
for pattern, form in call_forms:
    for path in sorted(glob.glob(os.path.join(source, pattern))):
        for m in re.finditer(form, open(path, encoding='utf-8').read()):
            add(m.group(1), unescape_cpp(m.group(2)), f'{os.path.relpath(path, source)}')
            found[form] = found.get(form, 0) + 1
# The call forms must still be found: a changed form would hide texts from this check.
for _, form in call_forms:
    if not found.get(form):
        fail(f'no call site of the form {form}')

lng = read_lng(os.path.join(source, 'resources', 'lang', 'r7kcsp_1033.lng'))
settings, strings = lng.get('settings'), lng.get('strings')
if settings is None or strings is None:
    fail('the file needs the sections [settings] and [strings]')
    settings, strings = settings or {}, strings or {}
for key in ('CodePage', 'Language'):
    if key not in settings:
        fail(f'[settings] lacks {key}')
if settings.get('Language') != 'English':
    fail('the English file must say Language=English')

for id_, texts in sorted(built_in.items()):
    key = str(id_)
    if len(texts) > 1:
        if key in strings:
            fail(f'id {id_} has different built-in texts {sorted(texts)} yet the file sets {strings[key]!r}')
        continue
    (text, places), = texts.items()
    if key not in strings:
        fail(f'id {id_} ({places[0]}) is missing: {text!r}')
    elif strings[key] != text:
        fail(f'id {id_} ({places[0]}): file {strings[key]!r}, built-in {text!r}')
for key in strings:
    if not key.isdigit() or int(key) not in built_in:
        fail(f'the file sets {key}, which nothing shows')

print(f'{len(strings)} texts in the file, {len(built_in)} ids with built-in texts')
for f in failures:
    print('FAIL:', f)
sys.exit(1 if failures else 0)
