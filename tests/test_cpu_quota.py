"""The processor limit read from cgroup files, which caps the default size of the worker pool.

A C++ driver (tests/engine/cpu_quota.cpp) runs the engine's reader on a cgroup tree and a
membership file written into a temporary folder, in the layouts that the kernel uses: cgroup v2
(`cpu.max`), cgroup v1 (`cpu.cfs_quota_us`, `cpu.cfs_period_us`), nested cgroups, and damaged or
missing files, which must set no limit (printed as 0).
"""

import subprocess

import pytest

V2_ROOT = "0::/\n"
V1_ROOT = "4:cpu,cpuacct:/\n"
# A typical hybrid system: named and other v1 hierarchies around the cpu one, and v2 unified.
HYBRID = "9:name=systemd:/x\n5:memory:/x\n3:cpuacct:/x\n2:cpu:/x\n0::/x\n"


def v1(quota, period="100000\n", directory="cpu"):
    return {f"{directory}/cpu.cfs_quota_us": quota, f"{directory}/cpu.cfs_period_us": period}


# id: (files below the root, membership file (None: missing), expected limit)
CASES = {
    # cgroup v2
    "v2 quota": ({"cpu.max": "200000 100000\n"}, V2_ROOT, 2),
    "v2 max": ({"cpu.max": "max 100000\n"}, V2_ROOT, 0),
    "v2 one processor": ({"cpu.max": "100000 100000\n"}, V2_ROOT, 1),
    "v2 1.5 rounds up": ({"cpu.max": "150000 100000\n"}, V2_ROOT, 2),
    "v2 0.5 rounds up": ({"cpu.max": "50000 100000\n"}, V2_ROOT, 1),
    "v2 just above a whole": ({"cpu.max": "300001 100000\n"}, V2_ROOT, 4),
    "v2 other period": ({"cpu.max": "1000 300\n"}, V2_ROOT, 4),
    "v2 large quota": ({"cpu.max": "6400000 100000\n"}, V2_ROOT, 64),
    "v2 no newline": ({"cpu.max": "200000 100000"}, V2_ROOT, 2),
    "v2 own cgroup": ({"app/web/cpu.max": "300000 100000\n"}, "0::/app/web\n", 3),
    "v2 parent limits the child": (
        {"cpu.max": "max 100000", "a/cpu.max": "300000 100000", "a/b/cpu.max": "max 100000"},
        "0::/a/b\n",
        3,
    ),
    "v2 smallest on the path wins": (
        {"cpu.max": "800000 100000", "a/cpu.max": "200000 100000", "a/b/cpu.max": "400000 100000"},
        "0::/a/b\n",
        2,
    ),
    "v2 child below its parent": (
        {"a/cpu.max": "800000 100000", "a/b/cpu.max": "100000 100000"},
        "0::/a/b\n",
        1,
    ),
    "v2 sibling is not on the path": (
        {"a/c/cpu.max": "100000 100000", "a/b/cpu.max": "max 100000"},
        "0::/a/b\n",
        0,
    ),
    # The container mounts only its own cgroup at the root but sees the host's path.
    "v2 path missing below the root": ({"cpu.max": "300000 100000"}, "0::/docker/3f9a\n", 3),
    "v2 path outside the namespace": (
        {"cpu.max": "200000 100000", "x/cpu.max": "100000 100000", "../x/cpu.max": "100000 100000"},
        "0::/../x\n",
        2,
    ),
    "v2 path with dots and slashes": ({"a/b/cpu.max": "100000 100000"}, "0::/a/./b/\n", 1),
    "v2 path with a colon": ({"a:b/cpu.max": "200000 100000"}, "0::/a:b\n", 2),
    # cgroup v1
    "v1 quota": (v1("200000\n"), V1_ROOT, 2),
    "v1 no limit": (v1("-1\n"), V1_ROOT, 0),
    "v1 1.5 rounds up": (v1("150000\n"), V1_ROOT, 2),
    "v1 other period": (v1("250000\n", "50000\n"), V1_ROOT, 5),
    "v1 combined directory": (v1("300000\n", directory="cpu,cpuacct"), V1_ROOT, 3),
    "v1 reversed controller list": (
        v1("300000\n", directory="cpuacct,cpu"),
        "2:cpuacct,cpu:/\n",
        3,
    ),
    "v1 cpuacct is not cpu": (v1("100000\n", directory="cpuacct"), "3:cpuacct:/\n", 0),
    "v1 nested": (
        {
            **v1("-1\n"),
            **v1("150000\n", directory="cpu/kubepods/pod7"),
            **v1("-1\n", directory="cpu/kubepods/pod7/c1"),
        },
        "1:cpu:/kubepods/pod7/c1\n",
        2,
    ),
    "v1 path missing below the root": (v1("400000\n"), "1:cpu:/docker/3f9a\n", 4),
    "hybrid v1 limit": (v1("200000\n", directory="cpu/x"), HYBRID, 2),
    "hybrid smaller of v1 and v2": (
        {**v1("500000\n", directory="cpu/x"), "x/cpu.max": "300000 100000"},
        HYBRID,
        3,
    ),
    "hybrid without limits": (
        {**v1("-1\n", directory="cpu/x"), "x/cpu.max": "max 100000"},
        HYBRID,
        0,
    ),
    # Missing files
    "no files": ({}, V2_ROOT + V1_ROOT, 0),
    "no membership file": ({"cpu.max": "200000 100000"}, None, 0),
    "empty membership file": ({"cpu.max": "200000 100000"}, "", 0),
    "membership without cpu": ({"cpu.max": "200000 100000"}, "5:memory:/\n", 0),
    "v1 period missing": ({"cpu/cpu.cfs_quota_us": "200000\n"}, V1_ROOT, 0),
    "v1 quota missing": ({"cpu/cpu.cfs_period_us": "100000\n"}, V1_ROOT, 0),
    # Malformed or zero contents
    "v2 empty": ({"cpu.max": ""}, V2_ROOT, 0),
    "v2 max alone": ({"cpu.max": "max\n"}, V2_ROOT, 0),
    "v2 quota alone": ({"cpu.max": "200000\n"}, V2_ROOT, 0),
    "v2 three fields": ({"cpu.max": "200000 100000 7\n"}, V2_ROOT, 0),
    "v2 zero quota": ({"cpu.max": "0 100000\n"}, V2_ROOT, 0),
    "v2 zero period": ({"cpu.max": "200000 0\n"}, V2_ROOT, 0),
    "v2 negative quota": ({"cpu.max": "-200000 100000\n"}, V2_ROOT, 0),
    "v2 exponent": ({"cpu.max": "2e5 100000\n"}, V2_ROOT, 0),
    "v2 fraction": ({"cpu.max": "200000.5 100000\n"}, V2_ROOT, 0),
    "v2 sign": ({"cpu.max": "+200000 100000\n"}, V2_ROOT, 0),
    "v2 words": ({"cpu.max": "two processors\n"}, V2_ROOT, 0),
    "v2 huge number": ({"cpu.max": "9" * 30 + " 100000\n"}, V2_ROOT, 0),
    "v2 long file": ({"cpu.max": "200000 100000" + " " * 200 + "\n"}, V2_ROOT, 0),
    "v2 binary": ({"cpu.max": b"2\x0000000 100000\n"}, V2_ROOT, 0),
    "v2 directory in place of the file": ({"cpu.max/x": ""}, V2_ROOT, 0),
    "v1 zero quota": (v1("0\n"), V1_ROOT, 0),
    "v1 zero period": (v1("200000\n", "0\n"), V1_ROOT, 0),
    "v1 other negative quota": (v1("-5\n"), V1_ROOT, 0),
    "v1 trailing letters": (v1("200000us\n"), V1_ROOT, 0),
    "v1 two numbers": (v1("200000 100000\n"), V1_ROOT, 0),
    "v1 malformed period": (v1("200000\n", "fast\n"), V1_ROOT, 0),
    "membership lines without colons": ({"cpu.max": "200000 100000"}, "garbage\n0/\n", 0),
    "valid line after malformed ones": (
        {"cpu.max": "200000 100000"},
        "nonsense\n1:\n" + V2_ROOT,
        2,
    ),
}


def write_tree(root, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)


def limit(driver, root, membership):
    result = subprocess.run(
        [str(driver), str(root), str(membership)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return int(result.stdout)


@pytest.fixture(scope="module")
def driver(engine_driver):
    return engine_driver("cpu_quota")


@pytest.mark.parametrize(("files", "membership", "expected"), CASES.values(), ids=CASES)
def test_cgroup_limit(driver, tmp_path, files, membership, expected):
    root = tmp_path / "cgroup"
    root.mkdir()
    write_tree(root, files)
    membership_file = tmp_path / "self_cgroup"
    if membership is not None:
        membership_file.write_text(membership)
    assert limit(driver, root, membership_file) == expected
    # The root may be given with a trailing slash.
    assert limit(driver, f"{root}/", membership_file) == expected


def test_missing_root(driver, tmp_path):
    membership = tmp_path / "self_cgroup"
    membership.write_text(V2_ROOT + V1_ROOT)
    assert limit(driver, tmp_path / "nowhere", membership) == 0
