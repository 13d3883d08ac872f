"""What a component's code takes from the pipeline's namespace, what it leaves
there and which modules it imports, found from its syntax alone."""

import ast
import builtins
from typing import List, NamedTuple, Set

_BUILTINS = frozenset(dir(builtins))


class CodeInfo(NamedTuple):
    inputs: List[str]   # names read before the code binds them (builtins aside)
    outputs: List[str]  # names the code binds at its top level ("_" names aside)
    imports: List[str]  # the import statements, as written


def _add(seen: list, name: str) -> None:
    if name not in seen:
        seen.append(name)


def _bound_names(node: ast.AST) -> Set[str]:
    """Names that a statement binds in the scope it runs in (not in the
    scopes of the functions, classes and comprehensions it defines)."""
    names: Set[str] = set()

    def visit(n):
        if isinstance(n, ast.Name) and isinstance(n.ctx, (ast.Store, ast.Del)):
            names.add(n.id)
        elif isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(n.name)
            for d in n.decorator_list:
                visit(d)
            return
        elif isinstance(n, (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp,
                            ast.GeneratorExp)):
            return
        elif isinstance(n, (ast.Import, ast.ImportFrom)):
            for alias in n.names:
                if alias.name != "*":
                    names.add(alias.asname or alias.name.split(".")[0])
        elif isinstance(n, ast.ExceptHandler) and n.name:
            names.add(n.name)
        elif isinstance(n, (ast.MatchAs, ast.MatchStar)) and n.name:
            names.add(n.name)
        elif isinstance(n, ast.MatchMapping) and n.rest:
            names.add(n.rest)
        elif isinstance(n, ast.NamedExpr):
            names.add(n.target.id)
        for child in ast.iter_child_nodes(n):
            visit(child)

    visit(node)
    return names


def _free_names(node: ast.AST) -> List[str]:
    """Names a statement reads from its enclosing scope, in order: nested
    functions, lambdas and comprehensions see their own bindings first."""
    found: List[str] = []

    def visit(n, local: Set[str]):
        if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load):
            if n.id not in local:
                _add(found, n.id)
            return
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            outer = list(getattr(n, "decorator_list", []))
            outer += [d for d in n.args.defaults + n.args.kw_defaults if d is not None]
            for each in outer:
                visit(each, local)
            args = n.args
            inner = {a.arg for a in args.posonlyargs + args.args + args.kwonlyargs}
            inner |= {a.arg for a in (args.vararg, args.kwarg) if a is not None}
            body = n.body if isinstance(n.body, list) else [n.body]
            for stmt in body:
                inner |= _bound_names(stmt)
            for stmt in body:
                visit(stmt, local | inner)
            return
        if isinstance(n, ast.ClassDef):
            for each in n.decorator_list + n.bases + [k.value for k in n.keywords]:
                visit(each, local)
            inner = set()
            for stmt in n.body:
                inner |= _bound_names(stmt)
            for stmt in n.body:
                visit(stmt, local | inner)
            return
        if isinstance(n, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            inner = set()
            for gen in n.generators:
                inner |= _bound_names(ast.Assign(targets=[gen.target], value=ast.Constant(0)))
            visit(n.generators[0].iter, local)
            for gen in n.generators[1:]:
                visit(gen.iter, local | inner)
            for gen in n.generators:
                for cond in gen.ifs:
                    visit(cond, local | inner)
            for part in ("elt", "key", "value"):
                if hasattr(n, part):
                    visit(getattr(n, part), local | inner)
            return
        if isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name):
            if n.target.id not in local:
                _add(found, n.target.id)  # x += 1 reads x first
        for child in ast.iter_child_nodes(n):
            visit(child, local)

    visit(node, set())
    return found


def _header_parts(stmt: ast.stmt):
    """A compound statement as (expressions read first, targets it binds,
    statement lists run after), in the order they run."""
    if isinstance(stmt, (ast.For, ast.AsyncFor)):
        return [stmt.iter], [stmt.target], [stmt.body, stmt.orelse]
    if isinstance(stmt, (ast.While, ast.If)):
        return [stmt.test], [], [stmt.body, stmt.orelse]
    if isinstance(stmt, (ast.With, ast.AsyncWith)):
        return ([i.context_expr for i in stmt.items],
                [i.optional_vars for i in stmt.items if i.optional_vars is not None], [stmt.body])
    if isinstance(stmt, ast.Try) or type(stmt).__name__ == "TryStar":
        lists = [stmt.body] + [h.body for h in stmt.handlers] + [stmt.orelse, stmt.finalbody]
        reads = [h.type for h in stmt.handlers if h.type is not None]
        names = [ast.Name(id=h.name, ctx=ast.Store()) for h in stmt.handlers if h.name]
        return reads, names, lists
    return None


def analyze_code(code: str) -> CodeInfo:
    """Inputs, outputs and imports of a component's code; code that does not
    parse (magics, unfinished cells) has none of them."""
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError):
        return CodeInfo([], [], [])
    bound: Set[str] = set()
    inputs: List[str] = []
    outputs: List[str] = []
    imports: List[str] = []

    def read(node):
        for name in _free_names(node):
            if name not in bound and name not in _BUILTINS:
                _add(inputs, name)

    def bind(node):
        names = _bound_names(node)
        bound.update(names)
        for name in sorted(names):
            if not name.startswith("_"):
                _add(outputs, name)

    def run(statements):
        for stmt in statements:
            parts = _header_parts(stmt)
            if parts is None:
                read(stmt)
                bind(stmt)
            else:
                reads, targets, lists = parts
                for node in reads:
                    read(node)
                for node in targets:
                    bind(node)
                for each in lists:
                    run(each)
            if isinstance(stmt, (ast.Import, ast.ImportFrom)):
                imports.append(ast.get_source_segment(code, stmt))

    run(tree.body)
    return CodeInfo(inputs, outputs, imports)
