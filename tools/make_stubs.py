#!/usr/bin/env python3
"""Writes the .pyi stubs of tarvik and velkiron from the built extension modules.

    python tools/make_stubs.py <stage dir>

Imports every module that tarvik's import hook serves (tarvik._served_modules()) and velkiron
from the stage directory, and writes what the classes are made of: model and record fields
(their annotations come from the field tables), enumeration members, functions and methods with
the parameters of their text signatures and the types of pybind11's typed signature lines.
What has no type written anywhere is Any. Output: <stage>/tarvik/**.pyi, <stage>/tarvik/py.typed
and the stub-only package <stage>/velkiron-stubs/__init__.pyi. CMake runs it after every build.
"""

from __future__ import annotations

import ast
import builtins
import enum
import importlib
import inspect
import math
import pathlib
import sys
import types
import typing
from typing import Any

BUILTIN_TYPES = {
    "int", "float", "str", "bool", "bytes", "bytearray", "list", "dict", "tuple", "set", "frozenset",
    "complex", "type", "memoryview", "slice", "range", "BaseException", "Exception",
}
SKIP_CLASS_NAMES = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slots__",
    "__annotations__", "__orig_bases__", "__abstractmethods__", "_abc_impl", "__parameters__",
    "__pybind11_native_enum__",
    # An attribute hook in a stub would make every attribute of the class Any.
    "__getattribute__", "__getattr__",
    "__firstlineno__", "__static_attributes__", "__text_signature__",
    # pybind11's own hook for other pybind11 modules, not part of any class's face.
    "_pybind11_conduit_v1_",
}
SKIP_MODULE_NAMES = {
    "__name__", "__doc__", "__file__", "__loader__", "__spec__", "__path__", "__package__",
    "__builtins__", "__cached__", "__getattr__", "__dir__",
}
# Return types of the dunders that object defines, so that a class's own version never
# conflicts with object's.
DUNDER_RETURNS = {
    "__init__": "None", "__repr__": "str", "__str__": "str", "__hash__": "int", "__bool__": "bool",
    "__len__": "int", "__eq__": "bool", "__ne__": "bool", "__setattr__": "None", "__delattr__": "None",
    "__setstate__": "None", "__post_init__": "None", "__enter__": "Self", "__exit__": "None",
}
PYBIND_BASES = {"pybind11_builtins", "pybind11_object"}


def literal_default(value: Any) -> str:
    """The default as stub text: small literals as themselves, the rest as `...`."""
    if value is None or isinstance(value, bool):
        return repr(value)
    if type(value) is int or type(value) is str and len(value) <= 60:
        return repr(value)
    if type(value) is float and math.isfinite(value):
        return repr(value)
    return "..."


class TypeText:
    """Turns annotations (objects or pybind11's texts) into stub text, noting the imports."""

    def __init__(self, module_name: str, imports: set[str]):
        self.module_name = module_name
        self.imports = imports
        self.uses_self = False

    def named(self, module: str, qualname: str) -> str:
        if module == "builtins":
            if qualname in BUILTIN_TYPES or qualname == "object":
                return qualname
            return f"builtins.{qualname}" if hasattr(builtins, qualname) else "Any"
        if module in PYBIND_BASES or module.startswith("pybind11"):
            return "Any"
        if module in ("typing", "types", "collections.abc") and qualname.startswith("_"):
            return "Any"
        try:
            obj: Any = importlib.import_module(module)
            for part in qualname.split("."):
                obj = getattr(obj, part)
        except Exception:
            return "Any"  # not reachable by that name
        if module == self.module_name:
            return qualname
        self.imports.add(module)
        return f"{module}.{qualname}"

    def of(self, ann: Any) -> str:
        try:
            return self._of(ann)
        except Exception:
            return "Any"

    def _of(self, ann: Any) -> str:
        if ann is inspect.Parameter.empty or ann is Any:
            return "Any"
        if ann is None or ann is type(None):
            return "None"
        if isinstance(ann, str):
            return self.text(ann)
        origin = typing.get_origin(ann)
        if origin is not None:
            args = typing.get_args(ann)
            if origin is typing.Union or origin is types.UnionType:
                return " | ".join(self._of(a) for a in args)
            if origin is typing.Literal:
                self.imports.add("typing")
                return "typing.Literal[" + ", ".join(repr(a) for a in args) + "]"
            if isinstance(origin, type):
                head = self.named(origin.__module__, origin.__qualname__)
                if head == "Any":
                    return "Any"
                if not args:
                    return head
                return head + "[" + ", ".join(self._arg(a) for a in args) + "]"
            return "Any"
        if isinstance(ann, type):
            if ann is object:
                return "Any"
            return self.named(ann.__module__, ann.__qualname__)
        return "Any"

    def _arg(self, a: Any) -> str:
        if a is Ellipsis:
            return "..."
        if isinstance(a, (list, tuple)):
            return "[" + ", ".join(self._arg(x) for x in a) + "]"
        return self._of(a)

    def text(self, text: str) -> str:
        """pybind11's type text (dotted names, X | Y, subscripts) checked name by name."""
        try:
            node = ast.parse(text.strip(), mode="eval").body
            return self._node(node)
        except Exception:
            return "Any"

    def _dotted(self, node: ast.AST) -> str:
        parts = []
        while isinstance(node, ast.Attribute):
            parts.append(node.attr)
            node = node.value
        if not isinstance(node, ast.Name):
            raise ValueError("not a name")
        parts.append(node.id)
        return ".".join(reversed(parts))

    def _resolve(self, dotted: str) -> str:
        if dotted == "None":
            return "None"
        if "." not in dotted:
            if dotted == "object" or dotted == "Any":
                return "Any"
            if dotted in BUILTIN_TYPES:
                return dotted
            if dotted == "Self":
                self.uses_self = True
                return "Self"
            # A bare name in a typed line written by the project (not pybind11's) is a name of the
            # function's own module.
            module = sys.modules.get(self.module_name)
            if module is not None and hasattr(module, dotted):
                obj = getattr(module, dotted)
                if isinstance(obj, (type, typing.TypeVar)) or typing.get_origin(obj) is not None:
                    return dotted
            raise ValueError(dotted)
        parts = dotted.split(".")
        for cut in range(len(parts) - 1, 0, -1):
            mod_name = ".".join(parts[:cut])
            try:
                obj: Any = importlib.import_module(mod_name)
            except Exception:
                continue
            for p in parts[cut:]:
                obj = getattr(obj, p)
            if mod_name == "typing" and parts[cut:] == ["Any"]:
                return "Any"
            if isinstance(obj, type) and obj.__module__ in PYBIND_BASES:
                return "Any"
            return self.named(mod_name, ".".join(parts[cut:]))
        raise ValueError(dotted)

    def _node(self, node: ast.AST) -> str:
        if isinstance(node, ast.Constant):
            if node.value is None:
                return "None"
            if node.value is Ellipsis:
                return "..."
            return repr(node.value)
        if isinstance(node, (ast.Name, ast.Attribute)):
            return self._resolve(self._dotted(node))
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return self._node(node.left) + " | " + self._node(node.right)
        if isinstance(node, ast.List):
            return "[" + ", ".join(self._node(e) for e in node.elts) + "]"
        if isinstance(node, ast.Subscript):
            head = self._resolve(self._dotted(node.value))
            if head == "Any":
                return "Any"
            inner = node.slice
            items = inner.elts if isinstance(inner, ast.Tuple) else [inner]
            if head == "typing.Literal":
                return head + "[" + ", ".join(ast.unparse(e) for e in items) + "]"
            return head + "[" + ", ".join(self._node(e) for e in items) + "]"
        raise ValueError(ast.dump(node))


def split_top(text: str) -> list[str]:
    """Splits at the commas outside brackets and quotes."""
    out, depth, cur, quote = [], 0, "", ""
    for ch in text:
        if quote:
            cur += ch
            if ch == quote:
                quote = ""
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def typed_line(func: Any, name: str) -> tuple[dict[str, str], str | None]:
    """The parameter types and return type of pybind11's typed signature line, if there is one."""
    if type(func).__name__ == "instancemethod":
        func = func.__func__  # a C function stored as an instance method (a property's getter)
    doc = getattr(func, "__doc__", None)
    raw = None
    if isinstance(func, (types.BuiltinFunctionType, types.BuiltinMethodType, types.ClassMethodDescriptorType)):
        # __doc__ has the text signature taken off: the typed line now heads it.
        raw = doc
    if not raw:
        return {}, None
    line = raw.lstrip().split("\n", 1)[0]
    fn_name = getattr(func, "__name__", name)
    if not line.startswith(fn_name + "(") or "Overloaded function" in raw[:200]:
        return {}, None
    depth, end = 0, -1
    for i, ch in enumerate(line):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                end = i
                break
    if end < 0:
        return {}, None
    params: dict[str, str] = {}
    for part in split_top(line[len(fn_name) + 1:end]):
        if ":" not in part:
            continue
        pname, rest = part.split(":", 1)
        depth, cut = 0, len(rest)
        for i, ch in enumerate(rest):
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
            elif depth == 0 and rest.startswith(" = ", i):
                cut = i
                break
        params[pname.strip().lstrip("*")] = rest[:cut].strip()
    tail = line[end + 1:].strip()
    ret = tail[2:].strip() if tail.startswith("->") else None
    return params, ret


def message_field_types(cls: Any) -> dict[str, str]:
    """Constructor parameter -> type of a message class, from its field table: the integer and
    real scalar fields; arrays and characters stay Any."""
    names, ctypes = getattr(cls, "fieldnames", None), getattr(cls, "fieldtypes", None)
    if not isinstance(names, list) or not isinstance(ctypes, list) or len(names) != len(ctypes):
        return {}
    try:
        params = list(inspect.signature(cls).parameters)
    except (TypeError, ValueError):
        return {}
    if len(params) != len(names):
        return {}
    order = getattr(cls, "ordered_fieldnames", names)
    counts = getattr(cls, "array_lengths", None)
    sizes = dict(zip(order, counts)) if isinstance(counts, list) and len(counts) == len(order) else {}
    out = {}
    for param, name, ctype in zip(params, names, ctypes):
        if sizes.get(name, 0) != 0:
            continue
        if ctype.startswith(("int", "uint")):
            out[param] = "int"
        elif ctype in ("float", "double"):
            out[param] = "float"
    return out


class ModuleStub:
    def __init__(self, module: types.ModuleType):
        self.module = module
        self.name = module.__name__
        self.imports: set[str] = set()
        self.from_imports: list[str] = []
        self.types = TypeText(self.name, self.imports)
        self.lines: list[str] = []
        self.uses_self = False
        self.uses_classvar = False
        self.uses_final = False
        self.uses_final_class = False
        self.uses_typevar = False
        self.uses_dataclass_transform = False

    # -- functions ---------------------------------------------------------------------------

    def table_types(self, name: str, owner: type | None) -> dict[str, str]:
        """Parameter types that a message table gives: a message's constructor, and the codec's
        <message>_encode / <message>_send."""
        if owner is None:
            return {}
        if name == "__init__":
            return message_field_types(owner)
        for suffix in ("_encode", "_send"):
            if name.endswith(suffix):
                cls = getattr(self.module, f"MAVLink_{name[:-len(suffix)]}_message", None)
                if isinstance(cls, type):
                    return message_field_types(cls)
        return {}

    def signature_text(self, func: Any, name: str, kind: str, owner: type | None) -> str:
        """`(params) -> ret` of one function; kind is "function", "method", "classmethod" or
        "staticmethod"."""
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            sig = None
        doc_params, doc_ret = typed_line(func, name)
        table = self.table_types(name, owner)
        parts: list[str] = []
        if sig is None:
            if kind == "method":
                parts.append("self")
            elif kind == "classmethod":
                parts.append("cls")
            parts += ["*args: Any", "**kwargs: Any"]
            ret = DUNDER_RETURNS.get(name, "Any")
            return "(" + ", ".join(parts) + ") -> " + self.fix_return(ret)
        params = list(sig.parameters.values())
        first_is_self = kind in ("method", "classmethod") and not isinstance(func, types.MethodType)
        if first_is_self and (not params or params[0].kind not in (
                inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)):
            # Takes the instance through *args: give it a name of its own.
            params.insert(0, inspect.Parameter("__self", inspect.Parameter.POSITIONAL_ONLY))
        seen_kw_marker = False
        last_pos_only = -1
        for i, p in enumerate(params):
            if p.kind is inspect.Parameter.POSITIONAL_ONLY:
                last_pos_only = i
        for i, p in enumerate(params):
            if p.kind is inspect.Parameter.KEYWORD_ONLY and not seen_kw_marker:
                parts.append("*")
                seen_kw_marker = True
            if p.kind is inspect.Parameter.VAR_POSITIONAL:
                seen_kw_marker = True
            pname = p.name
            if i == 0 and first_is_self:
                pname = "cls" if kind == "classmethod" else "self"
                text = pname
            else:
                if name in ("__eq__", "__ne__") and i == 1:
                    ann = "object"
                elif p.name in table:
                    ann = table[p.name]
                elif p.annotation is not inspect.Parameter.empty:
                    ann = self.types.of(p.annotation)
                elif p.name in doc_params:
                    ann = self.types.text(doc_params[p.name])
                else:
                    ann = "Any"
                star = "*" if p.kind is inspect.Parameter.VAR_POSITIONAL else (
                    "**" if p.kind is inspect.Parameter.VAR_KEYWORD else "")
                text = f"{star}{pname}: {ann}"
                if p.default is not inspect.Parameter.empty:
                    text += " = " + literal_default(p.default)
            parts.append(text)
            if i == last_pos_only:
                parts.append("/")
        encoded = getattr(self.module, f"MAVLink_{name[:-7]}_message", None) if name.endswith("_encode") else None
        if name in DUNDER_RETURNS:
            ret = DUNDER_RETURNS[name]
        elif owner is not None and isinstance(encoded, type) and encoded.__module__ == self.name:
            ret = encoded.__qualname__  # an encoder gives the message its table describes
        elif sig.return_annotation is not inspect.Signature.empty:
            ret = self.types.of(sig.return_annotation)
        elif doc_ret:
            ret = self.types.text(doc_ret)
        else:
            ret = "Any"
        return "(" + ", ".join(parts) + ") -> " + self.fix_return(ret)

    def fix_return(self, ret: str) -> str:
        if ret == "Self":
            self.uses_self = True
        return ret

    def emit_function(self, out: list[str], indent: str, name: str, func: Any, kind: str,
                      owner: type | None = None, ignore: bool = False) -> None:
        if owner is not None and name in getattr(owner, "__abstractmethods__", ()):
            self.imports.add("abc")
            out.append(f"{indent}@abc.abstractmethod")
        if kind == "staticmethod":
            out.append(f"{indent}@staticmethod")
        elif kind == "classmethod":
            out.append(f"{indent}@classmethod")
        note = "  # type: ignore" if ignore else ""
        out.append(f"{indent}def {name}{self.signature_text(func, name, kind, owner)}: ...{note}")

    # -- values ------------------------------------------------------------------------------

    def value_type(self, value: Any) -> str:
        if value is None:
            return "Any"
        if type(value) is dict and all(type(k) is str for k in value):
            # A table by name of the project's objects (model_fields: FieldInfo); settings and
            # other tables may hold anything.
            kinds = {type(v) for v in value.values()}
            inner = "Any"
            if len(kinds) == 1 and next(iter(kinds)).__module__ != "builtins":
                inner = self.types.of(kinds.pop())
            return f"dict[str, {inner}]"
        return self.types.of(type(value))

    # -- classes -----------------------------------------------------------------------------

    def emit_class(self, out: list[str], indent: str, cls: type) -> None:
        bases = []
        for b in cls.__bases__:
            if b is object or b.__module__ in PYBIND_BASES:
                continue
            text = self.types.of(b)
            if text != "Any":
                bases.append(text)
        meta = type(cls)
        if meta is not type and not isinstance(cls, enum.EnumMeta) and not any(
                type(b) is meta for b in cls.__bases__ if b is not object and b.__module__ not in PYBIND_BASES):
            # pybind11's metaclass cannot be named in a stub: declare the plain one it derives from.
            meta_text = self.types.of(meta) if meta.__module__ not in PYBIND_BASES else "type"
            bases.append(f"metaclass={'type' if meta_text == 'Any' else meta_text}")
        if not cls.__flags__ & (1 << 10):  # Py_TPFLAGS_BASETYPE: a class that cannot be derived from
            self.uses_final_class = True
            out.append(f"{indent}@final")
        if cls.__module__ == "tarvik._model" and cls.__name__ == "BaseModel":
            # Type checkers make each model class's keyword constructor from its annotated fields
            # (a field with a default is one that may be left out), as the layer does at run time.
            self.uses_dataclass_transform = True
            out.append(f"{indent}@dataclass_transform(kw_only_default=True, field_specifiers=())")
        head = f"{indent}class {cls.__name__}" + (f"({', '.join(bases)})" if bases else "") + ":"
        out.append(head)
        body: list[str] = []
        inner = indent + "    "
        is_enum = isinstance(cls, enum.EnumMeta)
        if is_enum:
            for mname, member in cls.__members__.items():
                val = member.value
                body.append(f"{inner}{mname} = {literal_default(val) if literal_default(val) != '...' else '...'}")
        fields = None
        model = False
        for attr in ("model_fields", "__record_fields__"):
            f = getattr(cls, attr, None)
            if isinstance(f, dict):
                fields = f
                model = attr == "model_fields"
                break
        frozen = fields is not None and (
            isinstance(getattr(cls, "model_config", None), dict) and cls.model_config.get("frozen") is True
            or "__record_fields__" in cls.__dict__ and "__setattr__" in cls.__dict__)
        if fields is not None:
            for fname, info in fields.items():
                ann = self.types.of(info.annotation)
                if frozen:
                    # Assignment is refused at run time: the stub says so.
                    self.uses_final = True
                    ann = f"Final[{ann}]"
                # A model field with a default is written with one, so that the constructor a type
                # checker makes for a subclass may leave it out.
                optional = model and not info.is_required()
                body.append(f"{inner}{fname}: {ann}" + (" = ..." if optional else ""))
            if fields or "__init__" not in cls.__dict__:
                sig = cls.__signature__  # type: ignore[attr-defined]
                parts = ["self"]
                star = False
                for p in sig.parameters.values():
                    if p.kind is inspect.Parameter.KEYWORD_ONLY and not star:
                        parts.append("*")
                        star = True
                    t = f"{p.name}: {self.types.of(p.annotation)}"
                    if p.default is not inspect.Parameter.empty:
                        t += " = ..."
                    parts.append(t)
                body.append(f"{inner}def __init__({', '.join(parts)}) -> None: ...")
        if fields is None and "fieldnames" in cls.__dict__:
            table = message_field_types(cls)
            names = cls.__dict__["fieldnames"]
            try:
                params = list(inspect.signature(cls).parameters)
            except (TypeError, ValueError):
                params = []
            if len(params) == len(names):
                for param, fname in zip(params, names):
                    if fname not in cls.__dict__ and fname.isidentifier():
                        body.append(f"{inner}{fname}: {table.get(param, 'Any')}")
        for key, value in cls.__dict__.items():
            if key in SKIP_CLASS_NAMES:
                continue
            if fields is not None and (key == "__init__" or key in fields):
                continue
            if fields is not None and key in ("__setattr__", "__delattr__"):
                # A model or record takes only its fields (and refuses them all when frozen): an
                # attribute hook in the stub would let any name through.
                continue
            if is_enum and (key.startswith("_") or key in cls.__members__):
                continue
            ignore = key != "__init__" and any(key in b.__dict__ for b in cls.__mro__[1:] if b is not object)
            self.emit_member(body, inner, cls, key, value, ignore)
        if not body:
            body.append(f"{inner}...")
        out.extend(body)

    def emit_member(self, out: list[str], indent: str, cls: type, key: str, value: Any, ignore: bool) -> None:
        note = "  # type: ignore" if ignore else ""
        if key == "__hash__" and value is None:
            # Unhashable here, yet a subclass may write its own (a frozen model's): a method
            # must be able to take the place of what the stub declares.
            self.uses_classvar = True
            self.imports.add("collections.abc")
            out.append(f"{indent}__hash__: ClassVar[collections.abc.Callable[[object], int] | None]"
                       "  # type: ignore[assignment]")
            return
        if key == "__signature__" and not isinstance(value, property):
            self.imports.add("inspect")
            self.uses_classvar = True
            out.append(f"{indent}__signature__: ClassVar[inspect.Signature]")
            return
        if key == "__match_args__" and isinstance(value, tuple):
            out.append(f"{indent}__match_args__ = {value!r}")
            return
        if isinstance(value, property):
            ret = "Any"
            if value.fget is not None:
                _, doc_ret = typed_line(value.fget, key)
                if doc_ret:
                    ret = self.types.text(doc_ret)
            dec_note = "  # type: ignore" if ignore else ""
            out.append(f"{indent}@property")
            out.append(f"{indent}def {key}(self) -> {ret}: ...{dec_note}")
            if value.fset is not None:
                out.append(f"{indent}@{key}.setter")
                out.append(f"{indent}def {key}(self, value: {ret}) -> None: ...")
            return
        if isinstance(value, staticmethod):
            self.emit_function(out, indent, key, value.__func__, "staticmethod", cls, ignore)
            return
        if isinstance(value, classmethod):
            self.emit_function(out, indent, key, value.__func__, "classmethod", cls, ignore)
            return
        if isinstance(value, types.ClassMethodDescriptorType):
            # A C classmethod: its signature names the class first.
            self.emit_function(out, indent, key, value, "classmethod", cls, ignore)
            return
        if isinstance(value, type):
            if value.__module__ == self.name and value.__qualname__ == f"{cls.__qualname__}.{key}":
                self.emit_class(out, indent, value)
            else:
                self.uses_classvar = True
                out.append(f"{indent}{key}: ClassVar[type[{self.types.of(value)}]]{note}")
            return
        if isinstance(value, types.BuiltinFunctionType):
            # A C function stored as it is is not bound to the instance.
            self.emit_function(out, indent, key, value, "staticmethod", cls, ignore)
            return
        if callable(value) and hasattr(type(value), "__get__") and not isinstance(value, type):
            bound_on_class = getattr(cls, key, value)
            self.emit_function(out, indent, key, bound_on_class, "method", cls, ignore)
            return
        if isinstance(value, (types.MemberDescriptorType, types.GetSetDescriptorType)) or hasattr(type(value), "__get__"):
            out.append(f"{indent}{key}: Any{note}")
            return
        self.uses_classvar = True
        out.append(f"{indent}{key}: ClassVar[{self.value_type(value)}]{note}")

    # -- module ------------------------------------------------------------------------------

    def render(self) -> str:
        body: list[str] = []
        ns = dict(self.module.__dict__)
        # Names the module serves without holding them (computed module values, lazy exports).
        extra = list(getattr(self.module, "__all__", None) or []) + list(dir(self.module))
        for key in extra:
            if key not in ns and (key == "__all__" or not key.startswith("__")):
                try:
                    ns[key] = getattr(self.module, key)
                except Exception:
                    pass
        for key, value in list(ns.items()):
            if key in SKIP_MODULE_NAMES:
                continue
            if isinstance(value, types.ModuleType):
                if key in (getattr(self.module, "__all__", None) or []):
                    self.from_imports.append(f"import {value.__name__} as {key}")
                continue
            if key == "__all__" and isinstance(value, (list, tuple)):
                body.append(f"__all__ = {list(value)!r}")
                continue
            if isinstance(value, type):
                if value.__module__ == self.name and value.__qualname__ == key:
                    body.append("")
                    self.emit_class(body, "", value)
                else:
                    mod = value.__module__
                    if mod in PYBIND_BASES:
                        continue
                    if "." not in value.__qualname__ and mod != "builtins":
                        self.from_imports.append(f"from {mod} import {value.__qualname__} as {key}")
                    else:
                        body.append(f"{key}: type[{self.types.of(value)}]")
                continue
            if isinstance(value, (types.BuiltinFunctionType, types.FunctionType)):
                self.emit_function(body, "", key, value, "function")
                continue
            if isinstance(value, types.MethodType):
                self.emit_function(body, "", key, value, "function")
                continue
            if isinstance(value, typing.TypeVar):
                self.uses_typevar = True
                body.append(f"{key} = TypeVar({value.__name__!r})")
                continue
            if typing.get_origin(value) is not None:
                # A type alias.
                body.append(f"{key} = {self.types.of(value)}")
                continue
            body.append(f"{key}: {self.value_type(value)}")
        head = ["# Generated by tools/make_stubs.py from the built modules; do not edit.", "import builtins"]
        uses_self = self.uses_self or self.types.uses_self
        typing_names = (["Any"] + (["ClassVar"] if self.uses_classvar else []) + (["Final"] if self.uses_final else [])
                        + (["final"] if self.uses_final_class else [])
                        + (["dataclass_transform"] if self.uses_dataclass_transform else [])
                        + (["Self"] if uses_self else []) + (["TypeVar"] if self.uses_typevar else []))
        head.append(f"from typing import {', '.join(typing_names)}")
        for mod in sorted(self.imports):
            head.append(f"import {mod}")
        head.extend(sorted(set(self.from_imports)))
        return "\n".join(head + [""] + body) + "\n"


def stub_path(root: pathlib.Path, module: types.ModuleType, names: list[str]) -> pathlib.Path:
    """A package with modules under it gets <name>/__init__.pyi; any other module <name>.pyi (so
    that a package's folder of data files, such as tarvik/config, holds only its data)."""
    parts = module.__name__.split(".")
    if any(n.startswith(module.__name__ + ".") for n in names):
        return root.joinpath(*parts, "__init__.pyi")
    return root.joinpath(*parts[:-1], parts[-1] + ".pyi")


def main() -> int:
    stage = pathlib.Path(sys.argv[1]).resolve()
    sys.path.insert(0, str(stage))
    import tarvik  # noqa: E402

    names = ["tarvik"] + [n for n in tarvik._served_modules() if n != "tarvik"]
    for old in (stage / "tarvik").rglob("*.pyi"):
        old.unlink()
    written = []
    for name in names:
        module = importlib.import_module(name)
        path = stub_path(stage, module, names)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(ModuleStub(module).render())
        written.append(path)
    (stage / "tarvik" / "py.typed").write_text("")

    import velkiron  # noqa: E402

    vdir = stage / "velkiron-stubs"
    vdir.mkdir(exist_ok=True)
    (vdir / "__init__.pyi").write_text(ModuleStub(velkiron).render())
    return 0


if __name__ == "__main__":
    sys.exit(main())
