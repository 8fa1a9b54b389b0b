#!/usr/bin/env python3
"""Lumaport.app as the build lays it out on macOS, checked on any system:
packaging/mac/bundle.cmake is run as a script to stage the bundle (the same
Info.plist template and resource list the macOS build uses, the programs as
empty stand-ins), then the Info.plist is read with plistlib and the tree
compared with what the plist names.

usage: mac_bundle_test.py SOURCE_DIR WORK_DIR VERSION"""
import os
import plistlib
import re
import shutil
import subprocess
import sys

source, work, version = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DSTAGE={work}", f"-DVERSION={version}",
                "-P", os.path.join(source, "packaging/mac/bundle.cmake")], check=True)

passed = failed = 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print("ok  ", name)
    else:
        failed += 1
        print("FAIL", name, detail)


app = os.path.join(work, "Lumaport.app")
contents = os.path.join(app, "Contents")
with open(os.path.join(contents, "Info.plist"), "rb") as f:
    info = plistlib.load(f)

check("identifier", info.get("CFBundleIdentifier") == "app.lumaport.Lumaport", info.get("CFBundleIdentifier"))
check("an application package", info.get("CFBundlePackageType") == "APPL")
check("version from the project", info.get("CFBundleShortVersionString") == version
      and info.get("CFBundleVersion") == version, (info.get("CFBundleShortVersionString"), version))
check("runs on macOS 11 and later", info.get("LSMinimumSystemVersion") == "11.0")
check("high resolution", info.get("NSHighResolutionCapable") is True)
check("a category", str(info.get("LSApplicationCategoryType", "")).startswith("public.app-category."))
check("Russian first, English too", info.get("CFBundleDevelopmentRegion") == "ru"
      and set(info.get("CFBundleLocalizations", [])) == {"ru", "en"})
check("no placeholder left", "@" not in open(os.path.join(contents, "Info.plist"), encoding="utf-8").read())

# The Local Network prompt: the plist's own text, and one per language.
check("local network use explained", "Wi-Fi" in str(info.get("NSLocalNetworkUsageDescription", "")))
strings = {}
for language in ("ru", "en"):
    path = os.path.join(contents, "Resources", f"{language}.lproj", "InfoPlist.strings")
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    match = re.search(r'^NSLocalNetworkUsageDescription = "([^"]+)";$', text, re.M)
    strings[language] = match.group(1) if match else ""
    check(f"{language}.lproj explains local network use", bool(strings[language]), path)
check("the Russian text is Russian", re.search("[а-яА-Я]", strings["ru"]) is not None, strings["ru"])
check("the English text is English", strings["en"].isascii() and "phone" in strings["en"], strings["en"])

# NSBonjourServices must name the type the receiver's mDNS burst asks for.
announce = open(os.path.join(source, "apps/desktop/core/src/network/announce.hpp"), encoding="utf-8").read()
announced = re.search(r'"(_[a-z0-9-]+\._tcp)\.local"', announce)
check("the announced service type is in the core", announced is not None)
check("NSBonjourServices names it", announced is not None and info.get("NSBonjourServices") == [announced.group(1)],
      (info.get("NSBonjourServices"), announced and announced.group(1)))

# The tree: the program the plist starts, the sender, the icon it names.
executable = os.path.join(contents, "MacOS", str(info.get("CFBundleExecutable")))
check("CFBundleExecutable is in Contents/MacOS", os.path.isfile(executable), executable)
check("the sender travels in the bundle", os.path.isfile(os.path.join(contents, "MacOS", "lumaport-send")))
icon = os.path.join(contents, "Resources", str(info.get("CFBundleIconFile")))
data = open(icon, "rb").read() if os.path.isfile(icon) else b""
check("CFBundleIconFile is an .icns in Resources", data[:4] == b"icns"
      and int.from_bytes(data[4:8], "big") == len(data), icon)
tree = sorted(os.path.relpath(os.path.join(d, f), app) for d, _, files in os.walk(app) for f in files)
expected = sorted(["Contents/Info.plist", f"Contents/MacOS/{info.get('CFBundleExecutable')}",
                   "Contents/MacOS/lumaport-send", f"Contents/Resources/{info.get('CFBundleIconFile')}",
                   "Contents/Resources/ru.lproj/InfoPlist.strings", "Contents/Resources/en.lproj/InfoPlist.strings"])
check("nothing else in the bundle", tree == expected, tree)

print(f"mac_bundle: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
