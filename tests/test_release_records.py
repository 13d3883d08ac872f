"""Outcome codes and reply records of the release routes, and the host
profile that the self-update route sends to the release service."""

import json
import platform
import sys
from collections import namedtuple

import pytest
from pydantic.v1 import ValidationError

import qel_plyx.common.platprofile as platprofile
from qel_plyx.common.platprofile import Platprofile
from qel_plyx.server.handlers.update.response import BaseResponse, NoticeResponse, Result, UpdateResponse


def test_result_members_are_texts_equal_to_their_messages():
    assert [(m.name, m.value) for m in Result] == [
        ("SUCCESS", ""),
        ("DISCONNECTION", "Check internet connection"),
        ("BAD_REQUEST_TO_SERVER", "Bad request"),
        ("INVALID_USER", "Invalid user"),
        ("TIME_OUT", "Plyx server is unreachable"),
        ("BAD_REQUEST_FROM_CLIENT", "Bad request (Client)"),
        ("UNHANDLED", "Plyx server error"),
    ]
    assert all(isinstance(m, str) for m in Result)
    assert Result.TIME_OUT == "Plyx server is unreachable"
    assert Result("Invalid user") is Result.INVALID_USER


def test_reply_records_follow_the_model_rules():
    assert issubclass(NoticeResponse, BaseResponse) and issubclass(UpdateResponse, BaseResponse)
    assert json.dumps(UpdateResponse(result=Result.SUCCESS.name).dict()) == \
        '{"result": "SUCCESS", "msg": null, "data": null}'
    with pytest.raises(ValidationError):
        NoticeResponse(result="SUCCESS", msg=None)
    with pytest.raises(ValidationError):
        UpdateResponse(result="SUCCESS", data={"a": ["not", "text"]})
    with pytest.raises(ValidationError):
        BaseResponse(msg="no result")

    record = NoticeResponse(result="SUCCESS", msg=None, data={})
    assert list(record.dict()) == ["result", "msg", "data"]
    record.msg = Result.SUCCESS.value
    assert record.dict()["msg"] == ""
    # Assignments after construction are taken as they stand.
    update = UpdateResponse(result="SUCCESS", msg=None, data=None)
    update.data = {"count": 3, "list": [None]}
    assert update.dict()["data"] == {"count": 3, "list": [None]}


def test_the_desktop_patterns_stand_character_for_character():
    assert [platprofile.REGEX_MAC_EXECUTABLE_OLD, platprofile.REGEX_MAC_EXECUTABLE_NEW,
            platprofile.REGEX_WIN_EXECUTABLE_OLD, platprofile.REGEX_WIN_EXECUTABLE_NEW,
            platprofile.REGEX_LINUX_EXECUTABLE_OLD, platprofile.REGEX_LINUX_EXECUTABLE_NEW] == [
        r"(/Users/[a-zA-Z0-9_]+)?/Applications/Plyx\.app/Contents/Resources/qel-plyx-venv/bin/python",
        r"/Users/[a-zA-Z0-9_]+/Library/Plyx/miniconda3/bin/python",
        r"[A-Z]:\\(Users\\[a-zA-Z0-9_]+\\)?Plyx\\resources\\qel-plyx-venv\\Scripts\\python\.exe",
        r"[A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Plyx\\miniconda3\\python\.exe",
        r"/opt/Plyx/resources/qel-plyx-venv/bin/python",
        r"/home/[a-zA-Z0-9_]+/\.config/Plyx/miniconda3/bin/python",
    ]


Uname = namedtuple("Uname", "system node release version machine processor")
Version = namedtuple("Version", "major minor micro releaselevel serial")


@pytest.fixture
def profile_of(monkeypatch):
    """The profile built on a host that reports the given system, machine,
    interpreter version and interpreter path."""
    def build(system="Linux", machine="x86_64", version=(3, 9, 13), executable="/usr/bin/python3"):
        with monkeypatch.context() as patch:
            patch.setattr(platform, "system", lambda: system)
            patch.setattr(platform, "uname", lambda: Uname(system, "host", "", "", machine, ""))
            patch.setattr(sys, "executable", executable)
            patch.setattr(sys, "version_info", Version(*version, "final", 0))
            return Platprofile()
    return build


@pytest.mark.parametrize("system, path, kind", [
    ("Windows", r"C:\Plyx\resources\qel-plyx-venv\Scripts\python.exe", "desktop"),
    ("Windows", r"D:\Users\user_1\Plyx\resources\qel-plyx-venv\Scripts\python.exe", "desktop"),
    ("Windows", r"C:\Users\user1\AppData\Roaming\Plyx\miniconda3\python.exe", "desktop"),
    ("Windows", r"c:\Plyx\resources\qel-plyx-venv\Scripts\python.exe", "whl"),
    ("Windows", r"C:\Users\user.b\AppData\Roaming\Plyx\miniconda3\python.exe", "whl"),
    ("Windows", r"C:\Users\user-b\AppData\Roaming\Plyx\miniconda3\python.exe", "whl"),
    ("Windows", r"C:\Users\user1\AppData\Roaming\Plyx\miniconda3\pythonw.exe", "whl"),
    ("Darwin", "/Applications/Plyx.app/Contents/Resources/qel-plyx-venv/bin/python", "desktop"),
    ("Darwin", "/Users/user1/Applications/Plyx.app/Contents/Resources/qel-plyx-venv/bin/python", "desktop"),
    ("Darwin", "/Users/user1/Library/Plyx/miniconda3/bin/python", "desktop"),
    ("Darwin", "/Applications/Plyx.app/Contents/Resources/qel-plyx-venv/bin/python3", "whl"),
    ("Darwin", "/Users/user1/Library/Plyx/miniconda3/bin/python3", "whl"),
    ("Darwin", "/Applications/PlyxXapp/Contents/Resources/qel-plyx-venv/bin/python", "whl"),
    ("Linux", "/opt/Plyx/resources/qel-plyx-venv/bin/python", "desktop"),
    ("Linux", "/home/user1/.config/Plyx/miniconda3/bin/python", "desktop"),
    ("Linux", "/home/user1/xconfig/Plyx/miniconda3/bin/python", "whl"),
    ("Linux", "/usr/bin/python3", "whl"),
    # Each system tests only its own layouts.
    ("Linux", r"C:\Plyx\resources\qel-plyx-venv\Scripts\python.exe", "whl"),
    ("Darwin", "/opt/Plyx/resources/qel-plyx-venv/bin/python", "whl"),
    ("FreeBSD", "/opt/Plyx/resources/qel-plyx-venv/bin/python", "whl"),
])
def test_the_installation_kind_follows_the_interpreter_path(system, path, kind, profile_of):
    assert profile_of(system=system, executable=path).product_type == kind


@pytest.mark.parametrize("system, machine, version, expected", [
    ("Windows", "AMD64", (3, 9, 13), {"os": "windows", "arch": "x86_64", "py_version": "3.9", "product_type": "whl"}),
    ("Darwin", "arm64", (3, 10, 2), {"os": "mac", "arch": "arm64", "py_version": "3.10", "product_type": "whl"}),
    ("Linux", "aarch64", (3, 11, 7), {"os": "linux", "arch": "aarch64", "py_version": "3.11", "product_type": "whl"}),
    ("FreeBSD", "amd64", (3, 9, 0), {"os": "freebsd", "arch": "amd64", "py_version": "3.9", "product_type": "whl"}),
])
def test_the_profile_names_system_machine_and_version(system, machine, version, expected, profile_of):
    profile = profile_of(system=system, machine=machine, version=version)
    assert list(profile) == list(expected.items())
    assert (profile.os, profile.arch, profile.py_version) == (expected["os"], expected["arch"], expected["py_version"])
    with pytest.raises(AttributeError):
        profile.os = "other"


def test_the_profile_of_this_host():
    assert dict(Platprofile()) == {
        "os": platform.system().lower(), "arch": platform.uname().machine,
        "py_version": f"{sys.version_info.major}.{sys.version_info.minor}", "product_type": "whl"}


def test_a_failing_platform_query_reaches_the_caller(monkeypatch):
    def fail():
        raise OSError("no uname")
    monkeypatch.setattr(platform, "uname", fail)
    with pytest.raises(OSError, match="no uname"):
        Platprofile()
