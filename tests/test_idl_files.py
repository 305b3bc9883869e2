"""Where a parse failed (lineno, colno, the note) and IDL read from files with their includes."""

import os
import pathlib
import traceback

import pytest

import vantrel


def failed_parse(text):
    with pytest.raises(ValueError) as info:
        vantrel.ThriftParser().parse(text)
    return info.value


# (text, message, line, column): the column counts characters, not bytes.
@pytest.mark.parametrize(
    "text, message, line, column",
    [
        ("struct S {\n  1: i32 struct\n}", 'Unexpected token: Keyword("struct")', 2, 10),
        ("struct S { 1: i32 a", "End of input", 1, 20),
        ("struct S {\n  1: i32 a\n\n\n", "End of input", 2, 11),
        ("struct S {}\n\n  @@ more", 'Syntax error: Unexpected input: "@@ more"', 3, 3),
        ("struct S {}\n/* never closed", 'Syntax error: Unexpected input: "/* never closed"', 2, 1),
        ('struct S {}\n"open', 'Syntax error: Unexpected input: "\\"open"', 2, 1),
        ("const i64 N = 99999999999999999999", "Syntax error: Number out of range: 99999999999999999999", 1, 15),
        ("/* ÄÖ€ */ struct S { 1: i32 struct }", 'Unexpected token: Keyword("struct")', 1, 29),
        ("struct B extends A {}", "Syntax error: Unknown parent struct: A", 1, 18),
        ("service B extends x.A {}", "Syntax error: Unknown parent service: A", 1, 19),
        (
            "struct A { 1: i32 x }\nstruct B extends A {\n  2: i32 y,\n  3: i32 x\n}",
            "Syntax error: Duplicate inherited field 'x' in extends A",
            4,
            10,
        ),
        (
            "service A { void m() }\nservice B extends A { void n(), void m() }",
            "Syntax error: Duplicate inherited method 'm' in extends A",
            2,
            38,
        ),
        ("struct S { 1: " + "list<" * 70 + "i32" + ">" * 70 + " x }", "Syntax error: Nesting too deep", 1, 15 + 5 * 64),
        ("struct S {\r\n  1: i32 struct\r\n}", 'Unexpected token: Keyword("struct")', 2, 10),
    ],
)
def test_parse_error_carries_its_place(text, message, line, column):
    error = failed_parse(text)
    assert str(error) == f"Parse error: {message}"
    assert (error.lineno, error.colno, error.filename) == (line, column, None)
    note_head, shown, caret = error.__notes__[0].split("\n")
    assert note_head == f"at line {line}, column {column}"
    # The caret stands under the character where the parse failed.
    source_line = text.split("\n")[line - 1].rstrip("\r")
    assert shown[caret.index("^") :].startswith(source_line[column - 1 : column])
    assert shown.strip(" .") in source_line


def test_note_is_shown_under_the_traceback_and_lines_up_after_tabs():
    error = failed_parse("struct S {\n\t1:\ti32\tstruct\n}")
    shown = "".join(traceback.format_exception(error))
    assert shown.endswith("at line 2, column 9\n    1:\ti32\tstruct\n      \t   \t^\n")


def test_a_long_line_is_shown_around_the_place():
    text = "struct S { " + " ".join(f"{i}: i32 f{i}," for i in range(1, 200)) + " 200: i32 struct }"
    error = failed_parse(text)
    _, shown, caret = error.__notes__[0].split("\n")
    assert len(shown) < 120 and shown.startswith("    ...") and "struct }" in shown
    assert shown[caret.index("^") :].startswith("struct }")


# ------------------------------------------------------------------ files


@pytest.fixture
def idl(tmp_path):
    """Writes files under a temporary folder: idl({"a.thrift": text, ...})."""

    def write(files):
        for name, text in files.items():
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(text if isinstance(text, bytes) else text.encode())
        return tmp_path

    return write


COMMON = """
namespace py common
enum Status { ACTIVE = 1, GONE = 2 }
typedef i64 UserId
struct Base { 1: i32 b }
exception NotFound { 1: string what }
service BaseService { void ping() }
"""


def test_includes_are_read_first_and_known_under_their_alias(idl):
    root = idl(
        {
            "inc/common.thrift": COMMON,
            "api/mid.thrift": 'include "common.thrift"\n'
            "struct Mid extends common.Base {\n"
            "  2: common.UserId id,\n"
            "  3: common.Status status = common.Status.GONE,\n"
            "  4: list<common.Status> history = [common.Status.ACTIVE],\n"
            "}\n",
            "api/main.thrift": 'include "mid.thrift"\ninclude "common.thrift"\n'
            "struct Top { 1: mid.Mid m, 2: common.Status status = common.Status.ACTIVE }\n"
            "service Api extends common.BaseService {\n"
            "  Top get(1: common.UserId id) throws (1: common.NotFound not_found)\n"
            "}\n",
        }
    )
    parser = vantrel.ThriftParser()
    parser.parse_file(root / "api" / "main.thrift", include_dirs=[root / "inc"])
    assert sorted(parser.list_structs()) == ["Base", "Mid", "NotFound", "Top"]
    assert parser.list_includes() == ["common.thrift", "mid.thrift", "common.thrift"]
    assert parser.get_enum("Status") == {"ACTIVE": 1, "GONE": 2}
    assert parser.namespaces() == {"py": "common"}

    mid = parser.get_struct("mid.Mid")
    assert "field_type: I32" in repr(mid).split("name: \"b\"")[1]
    assert "field_type: I64" in repr(mid).split("name: \"id\"")[1]
    assert "field_type: List(I32)" in repr(mid).split("name: \"history\"")[1]
    top = parser.get_struct("Top")
    value = top.new_instance_from_dict({"m": mid.new_instance_from_dict({"id": 7})})
    assert value.m.to_dict() == {"b": None, "id": 7, "status": 2, "history": [1]}
    again = top.deserialize(top.serialize(value))
    assert (again.status, again.m.to_dict()) == (1, value.m.to_dict())

    method = parser.get_service("Api").methods
    assert [m.name for m in method] == ["ping", "get"]


def test_a_file_included_twice_is_read_once(idl):
    root = idl(
        {
            "base.thrift": "struct Base {}\n",
            "a.thrift": 'include "base.thrift"\nstruct A {}\n',
            "b.thrift": 'include "base.thrift"\nstruct B {}\n',
            "main.thrift": 'include "a.thrift"\ninclude "b.thrift"\nstruct M extends Base { 1: a.A a, 2: b.B b }\n',
        }
    )
    parser = vantrel.ThriftParser()
    parser.parse_file(str(root / "main.thrift"))
    assert sorted(parser.list_structs()) == ["A", "B", "Base", "M"]


def test_the_including_folder_comes_before_the_include_dirs(idl):
    root = idl(
        {
            "main.thrift": 'include "x.thrift"\n',
            "x.thrift": "struct Near {}\n",
            "inc/x.thrift": "struct Far {}\n",
            "inc/y.thrift": "struct OnlyFar {}\n",
            "two.thrift": 'include "y.thrift"\n',
        }
    )
    parser = vantrel.ThriftParser()
    parser.parse_file(root / "main.thrift", include_dirs=[root / "inc"])
    assert parser.list_structs() == ["Near"]
    parser.parse_file(root / "two.thrift", include_dirs=(str(root / "nowhere"), str(root / "inc")))
    assert parser.list_structs() == ["OnlyFar"]


def test_relative_paths_are_taken_from_the_working_directory(idl, monkeypatch):
    root = idl({"inc/c.thrift": "struct C {}\n", "m.thrift": 'include "c.thrift"\n'})
    monkeypatch.chdir(root)
    parser = vantrel.ThriftParser()
    parser.parse_file("m.thrift", include_dirs=["inc"])
    assert parser.list_structs() == ["C"]


def test_byte_order_mark_is_ignored(idl):
    root = idl({"bom.thrift": b"\xef\xbb\xbfstruct S {}\n"})
    parser = vantrel.ThriftParser()
    parser.parse_file(root / "bom.thrift")
    assert parser.list_structs() == ["S"]


def test_parse_keeps_qualified_enum_defaults_unresolved():
    # Only files have includes to qualify by; parse(text) stays as it was.
    parser = vantrel.ThriftParser()
    parser.parse('include "c.thrift"\nenum E { A }\nstruct S { 1: E e = c.E.A, 2: E f = E.A }')
    assert parser.get_struct("S").new_instance().to_dict() == {"e": None, "f": 0}


@pytest.mark.parametrize(
    "files, start, error, pattern",
    [
        ({}, "missing.thrift", FileNotFoundError, r"No such file or directory"),
        ({"m.thrift": 'include "gone.thrift"\n'}, "m.thrift", FileNotFoundError, r'include "gone.thrift" of .*m\.thrift not found \(looked in '),
        ({"d/x.thrift": ""}, "d", IsADirectoryError, r"Is a directory"),
        ({"a.thrift": 'include "b.thrift"\n', "b.thrift": 'include "a.thrift"\n'}, "a.thrift", ValueError, r"^Include cycle: .*a\.thrift -> .*b\.thrift -> .*a\.thrift$"),
        ({"s.thrift": 'include "s.thrift"\n'}, "s.thrift", ValueError, r"^Include cycle: .*s\.thrift -> .*s\.thrift$"),
        ({"u.thrift": b"struct \xff {}"}, "u.thrift", ValueError, r"u\.thrift: invalid utf-8 sequence of 1 bytes from index 7"),
    ],
)
def test_file_errors_name_the_file(idl, files, start, error, pattern):
    root = idl(files)
    parser = vantrel.ThriftParser()
    parser.parse("struct Kept {}")
    with pytest.raises(error, match=pattern) as info:
        parser.parse_file(root / start)
    if issubclass(error, OSError):
        assert info.value.filename is not None
    assert parser.list_structs() == ["Kept"]


def test_a_long_include_chain_is_read_without_recursion(idl):
    n = 3000
    files = {f"f{i}.thrift": f'include "f{i + 1}.thrift"\nstruct S{i} {{}}\n' for i in range(n)}
    files[f"f{n}.thrift"] = "struct Last {}\n"
    root = idl(files)
    parser = vantrel.ThriftParser()
    parser.parse_file(root / "f0.thrift")
    assert len(parser.list_structs()) == n + 1


def test_parse_error_in_an_included_file_names_it(idl):
    root = idl({"ok.thrift": 'include "bad.thrift"\n', "bad.thrift": "struct A {}\nstruct B {\n  1: i32 x"})
    with pytest.raises(ValueError) as info:
        vantrel.ThriftParser().parse_file(root / "ok.thrift")
    error = info.value
    assert str(error) == "Parse error: End of input"
    assert (error.lineno, error.colno) == (3, 11)
    assert pathlib.Path(error.filename) == root / "bad.thrift"
    assert error.__notes__[0] == f"at line 3, column 11 of {error.filename}\n    1: i32 x\n            ^"


def test_declarations_do_not_run_across_files(idl):
    # An unclosed struct ends with its own file.
    root = idl({"m.thrift": 'include "half.thrift"\n1: i32 x }\n', "half.thrift": "struct H {\n"})
    with pytest.raises(ValueError) as info:
        vantrel.ThriftParser().parse_file(root / "m.thrift")
    assert str(info.value) == "Parse error: End of input"
    assert info.value.filename.endswith("half.thrift")


@pytest.mark.parametrize(
    "kwargs, error, pattern",
    [
        ({"path": 3}, TypeError, r"parse_file\(\) argument 'path' must be str, bytes or os.PathLike, not int"),
        ({"path": "x\0y"}, ValueError, r"parse_file\(\) argument 'path' contains a null byte"),
        ({"path": "m.thrift", "include_dirs": "inc"}, TypeError, r"argument 'include_dirs' must be an iterable of paths, not str"),
        ({"path": "m.thrift", "include_dirs": 5}, TypeError, r"argument 'include_dirs' must be an iterable of paths, not int"),
        ({"path": "m.thrift", "include_dirs": [None]}, TypeError, r"argument 'include_dirs' must be str, bytes or os.PathLike, not NoneType"),
    ],
)
def test_parse_file_argument_errors(kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        vantrel.ThriftParser().parse_file(**kwargs)


def test_parse_file_accepts_bytes_paths(idl):
    root = idl({"b.thrift": "struct B {}\n"})
    parser = vantrel.ThriftParser()
    parser.parse_file(os.fsencode(root / "b.thrift"), include_dirs=[os.fsencode(root)])
    assert parser.list_structs() == ["B"]
