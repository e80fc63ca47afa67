#!/usr/bin/python3
# Drives the app as a person does, through the accessibility tree: one command a line on
# standard input, one answer line on standard output ("ok ...", or "error <why>").
#
#   wait <role> <name> [secs]   a showing node of that role and accessible name appears
#   click <name>                the node's first action (a button's press, a row's activate)
#   press <role> <name>         the same for the node of that role and name
#   text <name>                 the node's text (Text interface, else its description)
#   set <name> <text>           replaces an editable text
#   texts                       every node's Text interface contents, one a line
#   toggle <name>               a check box or switch; answers the new state
#   selected <name>             whether that node is selected
#   select <role> <name>        selects that node in its parent (a list row without an action)
#   count <role> <name>         how many showing nodes have that role and name
#   extents [<role>] <name>     the node's box on the screen: "x y w h"
#   tree                        the applications' trees, one node a line, "\n" as "\\n"
#   windows                     the top-level windows: "<name>\t<x> <y> <w> <h>", one a line
#   focused                     the focused node: "<role> <name>"
#   pressin <window> <role> <name>  press, looking only inside the top-level window of that name
#   audit                       the showing nodes a screen reader would misread, one a line:
#                               a control without a name, a control, picture or text named by
#                               its toolkit class, a name said twice ("Cancel Cancel")
#
# A name containing spaces is written with "\s" for each space; <role> is the role name
# with spaces as "_" (push_button, list_item, frame).
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = None  # the application node's name when given as argv[1]


def decode(word):
    return word.replace("\\s", " ")


def role_name(node):
    try:
        return node.get_role_name().replace(" ", "_")
    except Exception:
        return "?"


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def showing(node):
    # GTK marks only windows SHOWING; a widget that is drawn is VISIBLE.
    try:
        st = node.get_state_set()
        return st.contains(Atspi.StateType.SHOWING) or st.contains(Atspi.StateType.VISIBLE)
    except Exception:
        return False


def apps():
    # This loop never dispatches the change events the cache is kept by, so nothing is cached
    # and every question reads the app's current tree.
    desk = Atspi.get_desktop(0)
    desk.set_cache_mask(Atspi.Cache.NONE)
    desk.clear_cache()
    out = []
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        if a is None:
            continue
        if APP and name_of(a) != APP:
            continue
        a.set_cache_mask(Atspi.Cache.NONE)
        a.clear_cache()
        out.append(a)
    return out


def walk(node, depth=0):
    yield node, depth
    try:
        n = node.get_child_count()
    except Exception:
        return
    for i in range(n):
        try:
            c = node.get_child_at_index(i)
        except Exception:
            continue
        if c is not None:
            yield from walk(c, depth + 1)


def find(name, role=None):
    for a in apps():
        for node, _ in walk(a):
            if name_of(node) == name and (role is None or role_name(node) == role) and showing(node):
                return node
    return None


def await_node(name, role=None, secs=20.0):
    end = time.monotonic() + secs
    while True:
        node = find(name, role)
        if node is not None or time.monotonic() >= end:
            return node
        time.sleep(0.1)


def text_of(node):
    t = node.get_text_iface()
    if t is not None:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    return node.get_description() or ""


def cmd_wait(args):
    role, name = args[0], decode(args[1])
    secs = float(args[2]) if len(args) > 2 else 20.0
    node = await_node(name, role, secs)
    return "ok" if node is not None else "error no " + role + " named " + name


def cmd_click(args):
    name = decode(args[0])
    node = await_node(name)
    if node is None:
        return "error no node named " + name
    act = node.get_action_iface()
    if act is None or Atspi.Action.get_n_actions(node) == 0:
        # A list row without an action is chosen through its list's selection.
        parent = node.get_parent()
        sel = parent.get_selection_iface() if parent is not None else None
        if sel is None:
            return "error " + name + " has no action"
        Atspi.Selection.select_child(parent, node.get_index_in_parent())
        return "ok selected"
    Atspi.Action.do_action(node, 0)
    return "ok"


def cmd_press(args):
    role, name = args[0], decode(args[1])
    node = await_node(name, role)
    if node is None:
        return "error no " + role + " named " + name
    if node.get_action_iface() is None or Atspi.Action.get_n_actions(node) == 0:
        return "error " + name + " has no action"
    Atspi.Action.do_action(node, 0)
    return "ok"


def cmd_text(args):
    name = decode(args[0])
    node = await_node(name)
    if node is None:
        return "error no node named " + name
    return "ok " + text_of(node).replace("\n", "\\n")


def cmd_texts(_args):
    # What any client on the bus can read of every node, shown or not.
    rows = []
    for a in apps():
        for node, _ in walk(a):
            try:
                if node.get_text_iface() is not None:
                    rows.append(role_name(node) + " " + repr(text_of(node)).replace("\n", "\\n"))
            except Exception:
                continue
    return "ok " + "\\n".join(rows)


def find_editable(name):
    for a in apps():
        for node, _ in walk(a):
            if name_of(node) == name and showing(node) and node.get_editable_text_iface() is not None:
                return node
    return None


def cmd_set(args):
    name, value = decode(args[0]), decode(" ".join(args[1:]))
    # A field named after the label beside it: the editable one of the two.
    node = None
    end = time.monotonic() + 20.0
    while node is None and time.monotonic() < end:
        node = find_editable(name)
        if node is None:
            time.sleep(0.1)
    if node is None:
        node = find(name)
    if node is None:
        return "error no node named " + name
    et = node.get_editable_text_iface()
    if et is None:
        return "error " + name + " is not editable"
    Atspi.EditableText.set_text_contents(node, value)
    return "ok"


def cmd_toggle(args):
    name = decode(args[0])
    node = await_node(name)
    if node is None:
        return "error no node named " + name
    Atspi.Action.do_action(node, 0)
    time.sleep(0.2)
    on = node.get_state_set().contains(Atspi.StateType.CHECKED)
    return "ok " + ("on" if on else "off")


def cmd_selected(args):
    name = decode(args[0])
    node = await_node(name)
    if node is None:
        return "error no node named " + name
    return "ok " + ("yes" if node.get_state_set().contains(Atspi.StateType.SELECTED) else "no")


def cmd_select(args):
    role, name = args[0], decode(args[1])
    node = await_node(name, role)
    if node is None:
        return "error no " + role + " named " + name
    parent = node.get_parent()
    if parent is None or parent.get_selection_iface() is None:
        return "error " + name + " is in no selection"
    ok = Atspi.Selection.select_child(parent, node.get_index_in_parent())
    return "ok" if ok else "error " + name + " was not selected"


def cmd_sensitive(args):
    name = decode(args[0])
    node = await_node(name, args[1] if len(args) > 1 else None)
    if node is None:
        return "error no node named " + name
    return "ok " + ("yes" if node.get_state_set().contains(Atspi.StateType.SENSITIVE) else "no")


def cmd_count(args):
    role, name = args[0], decode(args[1])
    n = 0
    for a in apps():
        for node, _ in walk(a):
            if name_of(node) == name and role_name(node) == role and showing(node):
                n += 1
    return "ok %d" % n


def cmd_extents(args):
    role = args[0] if len(args) > 1 else None
    name = decode(args[-1])
    node = await_node(name, role)
    if node is None:
        return "error no node named " + name
    e = node.get_extents(Atspi.CoordType.SCREEN)
    return "ok %d %d %d %d" % (e.x, e.y, e.width, e.height)


def states(node):
    try:
        st = node.get_state_set()
    except Exception:
        return ""
    kept = [n for n, t in (("showing", Atspi.StateType.SHOWING), ("visible", Atspi.StateType.VISIBLE),("selected", Atspi.StateType.SELECTED),
                           ("checked", Atspi.StateType.CHECKED), ("focused", Atspi.StateType.FOCUSED))
            if st.contains(t)]
    return " [" + ",".join(kept) + "]" if kept else ""


def cmd_tree(_args):
    lines = []
    for a in apps():
        for node, depth in walk(a):
            lines.append("  " * depth + role_name(node) + " " + repr(name_of(node)) + states(node))
    return "ok " + "\\n".join(lines)


def cmd_windows(_args):
    rows = []
    for a in apps():
        for i in range(a.get_child_count()):
            w = a.get_child_at_index(i)
            if w is None:
                continue
            try:
                e = w.get_extents(Atspi.CoordType.SCREEN)
                box = "%d %d %d %d" % (e.x, e.y, e.width, e.height)
            except Exception:
                box = "? ? ? ?"
            rows.append(name_of(w) + "\t" + box)
    return "ok " + "\\n".join(rows)


def cmd_focused(_args):
    # Each window keeps its focus widget: the one in the active window.
    for a in apps():
        for i in range(a.get_child_count()):
            w = a.get_child_at_index(i)
            try:
                if w is None or not w.get_state_set().contains(Atspi.StateType.ACTIVE):
                    continue
            except Exception:
                continue
            for node, _ in walk(w):
                try:
                    if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                        return "ok " + role_name(node) + " " + name_of(node)
                except Exception:
                    continue
    for a in apps():
        for node, _ in walk(a):
            try:
                if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                    return "ok " + role_name(node) + " " + name_of(node)
            except Exception:
                continue
    return "error nothing focused"


def cmd_pressin(args):
    window, role, name = decode(args[0]), args[1], decode(args[2])
    end = time.monotonic() + 20.0
    while True:
        for a in apps():
            for i in range(a.get_child_count()):
                w = a.get_child_at_index(i)
                if w is None or name_of(w) != window or not showing(w):
                    continue
                for node, _ in walk(w):
                    if name_of(node) == name and role_name(node) == role and showing(node):
                        if node.get_action_iface() is None or Atspi.Action.get_n_actions(node) == 0:
                            return "error " + name + " has no action"
                        Atspi.Action.do_action(node, 0)
                        return "ok"
        if time.monotonic() >= end:
            return "error no " + role + " named " + name + " in " + window
        time.sleep(0.1)


# Roles a person operates; each needs a name of its own.
CONTROLS = {"push_button", "toggle_button", "check_box", "radio_button", "combo_box", "menu_item",
            "password_text", "switch", "link", "spin_button", "slider", "toggle_switch"}


# What a screen reader reads out besides the controls (a container or filler is passed over).
SHOWN = {"image", "label", "list_item", "icon", "text", "entry", "heading", "link"}


def toolkit_class(name):
    import re
    return re.fullmatch(r"(gtkmm__)?(Gtk|Adw|Webkit|WebKit|Vte)[A-Z][A-Za-z0-9]*", name) is not None


def said_twice(name):
    words = name.split()
    half = len(words) // 2
    return len(words) >= 2 and len(words) % 2 == 0 and words[:half] == words[half:]


def cmd_audit(_args):
    rows = []
    for a in apps():
        for node, _ in walk(a):
            if not showing(node):
                continue
            role, name = role_name(node), name_of(node)
            editable = role in ("text", "entry") and node.get_editable_text_iface() is not None
            if (role in CONTROLS or editable) and not name.strip():
                rows.append("unnamed " + role)
            elif toolkit_class(name) and (role in CONTROLS or role in SHOWN or editable):
                rows.append("class-name " + role + " " + name)
            elif said_twice(name):
                rows.append("twice " + role + " " + name)
    return "ok " + "\\n".join(rows)


COMMANDS = {
    "wait": cmd_wait,
    "click": cmd_click,
    "press": cmd_press,
    "text": cmd_text,
    "texts": cmd_texts,
    "set": cmd_set,
    "toggle": cmd_toggle,
    "selected": cmd_selected,
    "select": cmd_select,
    "sensitive": cmd_sensitive,
    "count": cmd_count,
    "extents": cmd_extents,
    "tree": cmd_tree,
    "windows": cmd_windows,
    "focused": cmd_focused,
    "pressin": cmd_pressin,
    "audit": cmd_audit,
}


def main():
    global APP
    if len(sys.argv) > 1:
        APP = sys.argv[1]
    Atspi.init()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        fn = COMMANDS.get(words[0])
        try:
            answer = fn(words[1:]) if fn else "error unknown command " + words[0]
        except IndexError:
            answer = "error missing argument"
        except Exception as e:  # an accessibility call that failed: the node went away
            answer = "error " + str(e).replace("\n", " ")
        print(answer, flush=True)


if __name__ == "__main__":
    main()
