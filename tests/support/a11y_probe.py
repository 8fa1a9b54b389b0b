#!/usr/bin/python3
"""The Lumaport window as a screen reader sees it, through AT-SPI (as Orca
reads it). Needs Debian's python3-pyatspi and the session's accessibility
bus. Commands (each prints one JSON value on stdout):
  tree                      every named node of the app, and every leaf
                            with text: [[role, name or text], ...]
  focused                   the focused node: [role, name]
  act NAME_PREFIX           the default action of the first node whose name
                            starts so; its action's name
  wait_focused_app SECONDS  waits until the app is on the bus: true/false
"""
import json
import sys
import time

import pyatspi


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop.getChildAtIndex(i)
        if child is not None and child.name in ("lumaport", "Lumaport"):
            return child
    return None


def walk(node, depth=0, limit=60):
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(min(count, 500)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return "?"


def label(node):
    """A node's name, or the text of a leaf that reads as text."""
    if node.name:
        return node.name
    try:
        text = node.queryText()
        # Its own text; children that are objects stand as U+FFFC in it.
        return text.getText(0, text.characterCount).replace("\ufffc", "").strip()
    except Exception:
        return ""


def main():
    command = sys.argv[1]
    if command == "wait_focused_app":
        deadline = time.time() + float(sys.argv[2])
        while time.time() < deadline:
            if app() is not None:
                print("true")
                return
            time.sleep(0.2)
        print("false")
        return
    root = app()
    if root is None:
        print("null")
        return
    if command == "tree":
        print(json.dumps([[role(n), label(n)] for n in walk(root) if label(n)], ensure_ascii=False))
    elif command == "focused":
        # The innermost: the web view and the page's element are both focused.
        found = None
        for n in walk(root):
            try:
                if n.getState().contains(pyatspi.STATE_FOCUSED):
                    found = [role(n), n.name]
            except Exception:
                continue
        print(json.dumps(found, ensure_ascii=False))
    elif command == "act":
        for n in walk(root):
            if n.name and n.name.startswith(sys.argv[2]):
                action = n.queryAction()
                name = action.getName(0)
                action.doAction(0)
                print(json.dumps(name))
                return
        print("null")


main()
