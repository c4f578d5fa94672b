"""The assertion of the tests written as plain scripts (no unittest): each
check passed is printed, the first that fails ends the script."""


def check(cond, message):
    if not cond:
        raise AssertionError(message)
    print("ok:", message)
