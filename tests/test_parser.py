"""Wend query subset: parsing, diagnostics and lowering to plan JSON."""

import inspect
import json

import pytest

from velmoradb import _velmoradb_native as native

HINT = "check the token near the highlighted span against the Wend grammar"
DEFAULT_PREFIX = "http://example.org/"


def columns_and_class(text, prefix=None):
    plan = json.loads(native.lower_wend_plan(text, prefix))
    return plan["columns"], plan["input"]["local_name"]


# ---------------------------------------------------------------------------------------------
# Accepted texts. Lowering exposes the parse (class name and, through the last ".", the items).

@pytest.mark.parametrize(
    "text, columns, class_name",
    [
        ("MATCH (m:Message) RETURN m.title", ["title"], "Message"),
        ("match (m:Message) return m.title", ["title"], "Message"),
        ("MaTcH (m:Message) ReTuRn m.title", ["title"], "Message"),
        ("MATCH (:Message) RETURN x", ["x"], "Message"),
        ("MATCH (m:A:B) RETURN m", ["m"], "A"),
        ("MATCH ( m : Message ) RETURN m", ["m"], "Message"),
        ("MATCH (m:Message) RETURN a,,b", ["a", "b"], "Message"),
        ("MATCH (m:Message) RETURN  m.a , m.b ,", ["a", "b"], "Message"),
        # The class keeps the input's letter case; keyword folding touches only keywords.
        ("match (m:mEsSaGe) return m.TiTlE", ["TiTlE"], "mEsSaGe"),
        # Unicode white space around the whole text and inside the pattern is trimmed.
        ("\u3000MATCH (m:Message) RETURN m.title\u00a0", ["title"], "Message"),
        ("\u2028\u205f\t\n MATCH (\u2003m:\u1680Nachricht\u202f) RETURN m.t\u0085\u3000", ["t"], "Nachricht"),
        # Text after the RETURN list is not a clause: it stays in the last item.
        ("MATCH (m:Message) RETURN m.title ORDER BY m.title", ["title"], "Message"),
        # The first " RETURN " ends the pattern; a later one is part of the items.
        ("MATCH (m:Message) RETURN m.a RETURN b", ["a RETURN b"], "Message"),
        ("MATCH (m:Ärger) RETURN m.größe", ["größe"], "Ärger"),
        ("MATCH (m:Message) RETURN \u3000,\u00a0,x", ["x"], "Message"),
    ],
)
def test_accepted_texts(text, columns, class_name):
    assert native.wend_diagnostic(text) is None
    assert columns_and_class(text) == (columns, class_name)


# ---------------------------------------------------------------------------------------------
# Rejected texts: the message (with its byte span into the trimmed text) is the same from
# wend_diagnostic and from lower_wend_plan.

@pytest.mark.parametrize(
    "text, message",
    [
        ("", "expected MATCH at 0..5"),
        ("   \t\n", "expected MATCH at 0..5"),
        ("\u3000\u00a0", "expected MATCH at 0..5"),
        ("MERGE (m:X) RETURN m", "expected MATCH at 0..5"),
        ("RETURN m", "expected MATCH at 0..5"),
        ("MATCH", "expected MATCH at 0..5"),
        ("MATCH\t(m:X) RETURN m", "expected MATCH at 0..5"),
        ("MATCH (m:Message)", "expected RETURN clause at 17..17"),
        ("MATCH (m:Message) RETURN", "expected RETURN clause at 24..24"),
        ("  MATCH (m:Message) RETURN  ", "expected RETURN clause at 24..24"),
        ("MATCH (m:Message)\tRETURN m", "expected RETURN clause at 26..26"),
        ("MATCH (m:Message) RETURN\tm", "expected RETURN clause at 26..26"),
        ("MATCH (m:Message)\nRETURN m", "expected RETURN clause at 26..26"),
        # Offsets are bytes: "é" takes two.
        ("MATCH (m:Café)", "expected RETURN clause at 15..15"),
        ("MATCH (m) RETURN m", "expected node pattern with class at 6..9"),
        ("  MATCH (m) RETURN m", "expected node pattern with class at 6..9"),
        ("\u3000\u00a0MATCH (m) RETURN m\u3000", "expected node pattern with class at 6..9"),
        ("MATCH m:Message RETURN m", "expected node pattern with class at 6..15"),
        ("MATCH (m:) RETURN m", "expected node pattern with class at 6..10"),
        ("MATCH (m: ) RETURN m", "expected node pattern with class at 6..11"),
        ("MATCH () RETURN m", "expected node pattern with class at 6..8"),
        ("MATCH ( RETURN m", "expected node pattern with class at 6..7"),
        ("MATCH (m:Message RETURN m", "expected node pattern with class at 6..16"),
        # RETURN directly after "MATCH ": the keyword's space is the match keyword's space.
        ("MATCH RETURN m", "expected node pattern with class at 6..5"),
        ("MATCH  RETURN m", "expected node pattern with class at 6..6"),
        ("MATCH (m:Message) RETURN  , ,", "RETURN clause must contain at least one expression at 25..29"),
        ("MATCH (m:Message) RETURN ,", "RETURN clause must contain at least one expression at 25..26"),
    ],
)
def test_rejected_texts(text, message):
    assert native.wend_diagnostic(text) == {
        "code": "WN-2001",
        "message": message,
        "span_start": None,
        "span_end": None,
        "hint": HINT,
    }
    with pytest.raises(native.VelmoraDbError) as raised:
        native.lower_wend_plan(text)
    assert str(raised.value) == f"WN-2001: {message}\nHint: {HINT}"
    assert raised.value.args == (f"WN-2001: {message}\nHint: {HINT}",)


def test_diagnostic_dict_key_order():
    diagnostic = native.wend_diagnostic("RETURN m")
    assert list(diagnostic) == ["code", "message", "span_start", "span_end", "hint"]
    assert diagnostic["message"] == "expected MATCH at 0..5"


def test_first_failing_step_decides():
    # No MATCH and no RETURN: MATCH is checked first.
    assert native.wend_diagnostic("SELECT 1")["message"] == "expected MATCH at 0..5"
    # Bad pattern and empty RETURN list: the pattern is checked first.
    assert native.wend_diagnostic("MATCH (m) RETURN ,")["message"] == (
        "expected node pattern with class at 6..9"
    )


# ---------------------------------------------------------------------------------------------
# Lowering output

def test_lowered_plan_exact_text():
    plan = native.lower_wend_plan("MATCH (m:Message) RETURN m.title, m.body", "https://velmora.test/")
    assert plan == (
        '{"columns":["title","body"],'
        '"input":{"class_iri":"https://velmora.test/Message","local_name":"Message",'
        '"op":"node_scan","snapshot_lsn":null},'
        '"op":"project"}'
    )
    decoded = json.loads(plan)
    assert list(decoded) == ["columns", "input", "op"]
    assert list(decoded["input"]) == ["class_iri", "local_name", "op", "snapshot_lsn"]


@pytest.mark.parametrize(
    "prefix, class_iri",
    [
        (None, DEFAULT_PREFIX + "Message"),
        ("urn:x:", "urn:x:Message"),
        ("", "Message"),
        ("http://a.test", "http://a.testMessage"),
    ],
)
def test_class_iri_prefix(prefix, class_iri):
    as_positional = json.loads(native.lower_wend_plan("MATCH (m:Message) RETURN m", prefix))
    as_keyword = json.loads(native.lower_wend_plan(text="MATCH (m:Message) RETURN m", class_iri_prefix=prefix))
    assert as_positional == as_keyword
    assert as_positional["input"]["class_iri"] == class_iri
    assert as_positional["input"]["local_name"] == "Message"


def test_default_prefix_is_a_19_character_iri():
    plan = json.loads(native.lower_wend_plan("MATCH (m:X) RETURN m"))
    iri = plan["input"]["class_iri"]
    assert iri == DEFAULT_PREFIX + "X"
    assert len(DEFAULT_PREFIX) == 19 and DEFAULT_PREFIX.endswith("/")


@pytest.mark.parametrize(
    "items, columns",
    [
        ("m", ["m"]),
        ("m.a.b", ["b"]),
        ("m.", [""]),
        (".", [""]),
        ("m.a, m.a, n.a", ["a", "a", "a"]),
        ("count(m.x)", ["x)"]),
    ],
)
def test_columns_take_text_after_last_dot(items, columns):
    plan = json.loads(native.lower_wend_plan(f"MATCH (m:Message) RETURN {items}"))
    assert plan["columns"] == columns
    assert plan["op"] == "project" and plan["input"]["op"] == "node_scan"
    assert plan["input"]["snapshot_lsn"] is None


@pytest.mark.parametrize(
    "class_name, escaped",
    [
        ('Me"ss', r'Me\"ss'),
        ("Me\\ss", r"Me\\ss"),
        ('"\\"', r'\"\\\"'),
        ("a\x01b\x1fc", r"a\u0001b\u001fc"),
        ("a\x7fb", "a\x7fb"),
        ("Größe€😀", "Größe€😀"),
        ("a/b", "a/b"),
    ],
)
def test_class_name_escaping(class_name, escaped):
    plan = native.lower_wend_plan(f"MATCH (m:{class_name}) RETURN m", "p:")
    assert f'"local_name":"{escaped}"' in plan
    assert f'"class_iri":"p:{escaped}"' in plan
    decoded = json.loads(plan)
    assert decoded["input"]["local_name"] == class_name
    assert decoded["input"]["class_iri"] == "p:" + class_name


def test_control_characters_use_short_escapes():
    # Line breaks and tabs inside the pattern are trimmed away or kept inside the name.
    plan = native.lower_wend_plan("MATCH (m:a\tb\x08c\x0cd) RETURN m.x\ny\rz", 'q"\\')
    assert '"local_name":"a\\tb\\bc\\fd"' in plan
    assert '"columns":["x\\ny\\rz"]' in plan
    assert '"class_iri":"q\\"\\\\a\\tb\\bc\\fd"' in plan
    decoded = json.loads(plan)
    assert decoded["columns"] == ["x\ny\rz"]
    assert decoded["input"]["class_iri"] == 'q"\\a\tb\x08c\x0cd'


# ---------------------------------------------------------------------------------------------
# Binding conventions

@pytest.mark.parametrize(
    "function, parameters",
    [
        (native.lower_wend_plan, [("text", inspect.Parameter.empty), ("class_iri_prefix", None)]),
        (native.wend_diagnostic, [("text", inspect.Parameter.empty)]),
    ],
)
def test_signatures(function, parameters):
    signature = inspect.signature(function)
    assert [(p.name, p.default) for p in signature.parameters.values()] == parameters
    assert function.__doc__ is None


def test_exec_functions_are_bound_in_order_at_the_end_of_all():
    names = [name for name in native.__all__ if name in ("lower_wend_plan", "wend_diagnostic")]
    assert names == ["lower_wend_plan", "wend_diagnostic"]
    assert native.__all__[-1] == "wend_diagnostic"


@pytest.mark.parametrize(
    "call",
    [
        lambda: native.lower_wend_plan(b"MATCH (m:X) RETURN m"),
        lambda: native.lower_wend_plan("MATCH (m:X) RETURN m", b"p:"),
        lambda: native.lower_wend_plan(None),
        lambda: native.lower_wend_plan(),
        lambda: native.lower_wend_plan("MATCH (m:X) RETURN m", None, None),
        lambda: native.lower_wend_plan(txt="MATCH (m:X) RETURN m"),
        lambda: native.wend_diagnostic(b"MATCH (m:X) RETURN m"),
        lambda: native.wend_diagnostic(1),
        lambda: native.wend_diagnostic(),
        lambda: native.wend_diagnostic("a", "b"),
    ],
)
def test_argument_conversion_errors(call):
    with pytest.raises(TypeError):
        call()


def test_bytes_text_error_names_the_argument():
    with pytest.raises(TypeError, match="lower_wend_plan.*'text'"):
        native.lower_wend_plan(b"MATCH (m:X) RETURN m")
    with pytest.raises(TypeError, match="lower_wend_plan.*'class_iri_prefix'"):
        native.lower_wend_plan("MATCH (m:X) RETURN m", 3)
    with pytest.raises(TypeError, match="wend_diagnostic.*'text'"):
        native.wend_diagnostic(b"x")


def test_text_is_converted_before_the_prefix():
    with pytest.raises(TypeError, match="'text'"):
        native.lower_wend_plan(b"x", b"y")


def test_lone_surrogate_is_a_host_encoding_error():
    with pytest.raises(UnicodeEncodeError, match=r"wend_diagnostic\(\) argument 'text'") as info:
        native.wend_diagnostic("MATCH (m:\ud800) RETURN m")
    assert (info.value.start, info.value.end) == (9, 10)
    with pytest.raises(UnicodeEncodeError, match=r"lower_wend_plan\(\) argument 'class_iri_prefix'"):
        native.lower_wend_plan("MATCH (m:X) RETURN m", "\udfff")


def test_str_subclass_is_accepted():
    class Text(str):
        pass

    assert native.wend_diagnostic(Text("MATCH (m:X) RETURN m")) is None
    assert json.loads(native.lower_wend_plan(Text("MATCH (m:X) RETURN m"), Text("p:")))["input"][
        "class_iri"
    ] == "p:X"
