import black
import isort


def format_with_isort(code: str) -> str:
    return isort.code(code)


def format_with_black(code: str) -> str:
    return black.format_str(code, mode=black.Mode())
