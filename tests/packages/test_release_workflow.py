"""The release workflow, which only the repository's CI can run: well formed, started by a version
tag, making the packages with the same command the README gives for making them, in Debian 12, and
attaching every file of dist/ (SHA256SUMS among them) with a well-known action.

    test_release_workflow.py SOURCE_DIR"""

import os
import re
import sys
import unittest

import yaml

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
WORKFLOW = os.path.join(SOURCE, ".github", "workflows", "release.yml")


def load_workflow(text):
    # YAML 1.1 reads the key `on` as true.
    workflow = yaml.safe_load(text)
    if True in workflow:
        workflow["on"] = workflow.pop(True)
    return workflow


def package_commands(workflow):
    """Every `run:` line of every job that calls scripts/package.sh."""
    return [line.strip() for job in workflow["jobs"].values() for step in job.get("steps", [])
            for line in str(step.get("run", "")).splitlines() if "scripts/package.sh" in line]


def readme_package_commands(readme):
    """The commands of the README's shell blocks that call scripts/package.sh, comments taken off."""
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
        for line in block.splitlines():
            command = line.split("#", 1)[0].strip()
            if command.startswith("scripts/package.sh"):
                commands.append(command)
    return commands


def problems(workflow, readme):
    found = []
    tags = workflow.get("on", {}).get("push", {}).get("tags", []) if isinstance(workflow.get("on"), dict) else []
    if tags != ["v*"]:
        found.append(f"started by the tags {tags}, not v*")
    if workflow.get("permissions", {}).get("contents") != "write":
        found.append("no permission to write the release")
    jobs = [job for job in workflow.get("jobs", {}).values() if package_commands({"jobs": {"job": job}})]
    if len(jobs) != 1:
        return found + [f"{len(jobs)} jobs make the packages"]
    job = jobs[0]
    container = job.get("container")
    image = container.get("image") if isinstance(container, dict) else container
    if image not in ("debian:12", "debian:bookworm"):
        found.append(f"the packages are made in {image}, not Debian 12")
    commands = package_commands(workflow)
    if commands != ["scripts/package.sh"]:
        found.append(f"the packages are made by {commands}, not the full scripts/package.sh")
    if not set(commands) <= set(readme_package_commands(readme)):
        found.append(f"the README names {readme_package_commands(readme)}, not {commands}")
    steps = job["steps"]
    names = [i for i, step in enumerate(steps) if "scripts/package.sh" in str(step.get("run", ""))]
    uploads = [i for i, step in enumerate(steps)
               if str(step.get("uses", "")).startswith("softprops/action-gh-release@")
               or re.search(r"\bgh release (upload|create)\b", str(step.get("run", "")))]
    if not uploads or uploads[0] < names[0]:
        found.append("no upload of the release files after they are made")
    else:
        upload = steps[uploads[0]]
        files = (str(upload.get("with", {}).get("files", "")) + " " + str(upload.get("run", ""))).split()
        if "dist/*" not in files:
            found.append(f"the upload takes {files!r}, not every file of dist/ with SHA256SUMS")
    checkout = [step for step in steps if str(step.get("uses", "")).startswith("actions/checkout@")]
    if not checkout or checkout[0].get("with", {}).get("fetch-depth") != 0:
        found.append("no checkout with the history that package.sh takes its time stamp from")
    return found


class ReleaseWorkflow(unittest.TestCase):
    def test_the_workflow_makes_and_attaches_the_packages(self):
        with open(WORKFLOW, encoding="utf-8") as file:
            workflow = load_workflow(file.read())
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        self.assertEqual(problems(workflow, readme), [])

    def test_the_check_sees_each_fault(self):
        with open(WORKFLOW, encoding="utf-8") as file:
            good = file.read()
        readme = "```sh\nscripts/package.sh   # all the packages\n```\n"
        self.assertEqual(problems(load_workflow(good), readme), [])
        faults = {
            "another tag": (good.replace('"v*"', '"release-*"'), readme),
            "another image": (good.replace("container: debian:12", "container: ubuntu:22.04"), readme),
            "the Linux route only": (good.replace("run: scripts/package.sh", "run: scripts/package.sh --linux"), readme),
            "no upload": (re.sub(r"      - uses: softprops/action-gh-release@v2\n(        .*\n)*", "", good), readme),
            "the debs only": (good.replace("files: dist/*", "files: dist/*.deb"), readme),
            "no history": (good.replace("fetch-depth: 0", "fetch-depth: 1"), readme),
            "a README without the command": (good, "```sh\nscripts/build.sh\n```\n"),
        }
        for name, (workflow, text) in faults.items():
            with self.subTest(name):
                self.assertNotEqual(problems(load_workflow(workflow), text), [])

    def test_malformed_yaml_is_refused(self):
        with open(WORKFLOW, encoding="utf-8") as file:
            good = file.read()
        with self.assertRaises(yaml.YAMLError):
            load_workflow(good.replace("    tags:\n", "    tags:\n  - [unclosed\n"))


if __name__ == "__main__":
    unittest.main()
